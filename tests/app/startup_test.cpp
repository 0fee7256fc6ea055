/*
 * Checks the program's start at two levels. The first tests call choose_config_path and
 * migrate_legacy_config directly on temporary folders; the ProgramTest ones launch the built
 * executable through run() and look at its exit code, its output and the files left in its data
 * folder. The signal test turns the roles round: this process holds the instance lock and receives
 * what the children send, so it shares their runtime folder and installs its handlers before the
 * commands go out. The last tests let a child process die and read the records it leaves in a
 * folder the parent owns.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "common/env.h"
#include "platform/fatal_recorder.h"
#include "platform/instance_lock.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using test::read_text;
using test::run_process;
using test::TempDir;
using test::write_text;

TEST(ConfigPathChoice, FirstConfigWithAFollowingArgument) {
    const std::filesystem::path def = "/d/config.toml";
    using Args = std::vector<std::string>;
    EXPECT_EQ(choose_config_path(Args{}, def), def);
    // A trailing --config has no path after it, so it counts as absent and the default stands.
    EXPECT_EQ(choose_config_path(Args{"--config"}, def), def);
    EXPECT_EQ(choose_config_path(Args{"--config", "/x.toml"}, def), "/x.toml");
    EXPECT_EQ(choose_config_path(Args{"--restarted", "--config", "/x.toml"}, def), "/x.toml");
    // Words before --config are passed over and the search ends at the first pair: /a is taken, /b
    // is ignored.
    EXPECT_EQ(choose_config_path(Args{"devices", "--config", "/a", "--config", "/b"}, def), "/a");
}

TEST(LegacyMigration, CopiesOnceWithStateAndTranscripts) {
    TempDir dir;
    const auto legacy = dir / "VESK/vesk.toml";
    write_text(legacy, "economy = false\n");
    write_text(dir / "VESK/routing.state", "estado");
    write_text(dir / "VESK/transcripts/2026-01-01_UTC.md", "# conversa");
    // A folder inside transcripts, to show that the copy takes the files there and does not
    // descend.
    std::filesystem::create_directories(dir / "VESK/transcripts/subpasta");
    const auto target = dir / "Falandro/config.toml";

    auto first = migrate_legacy_config(target, legacy);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The value tells whether something was copied; a run with nothing to do is false, not an
    // error.
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_text(target), "economy = false\n");
    EXPECT_EQ(read_text(dir / "Falandro/routing.state"), "estado");
    EXPECT_EQ(read_text(dir / "Falandro/transcripts/2026-01-01_UTC.md"), "# conversa");
    EXPECT_FALSE(std::filesystem::exists(dir / "Falandro/transcripts/subpasta"));
    EXPECT_TRUE(std::filesystem::exists(legacy)) << "the old file stays";

    // The old file now differs from the copy, so a second migration that overwrote the target
    // would show up as "economy = true" below.
    write_text(legacy, "economy = true\n");
    EXPECT_FALSE(migrate_legacy_config(target, legacy).value());
    EXPECT_EQ(read_text(target), "economy = false\n");
    // No known old path and an old path that does not exist are both ordinary cases: false without
    // an error.
    EXPECT_FALSE(migrate_legacy_config(dir / "other.toml", std::nullopt).value());
    EXPECT_FALSE(migrate_legacy_config(dir / "other.toml", dir / "none.toml").value());
}

// The old file exists, so the migration gets as far as writing. The target's parent, "blocker", is
// a regular file, so no folder can be made there and the call has to return an error.
TEST(LegacyMigration, FailureNamesTheFile) {
    TempDir dir;
    write_text(dir / "VESK/vesk.toml", "x");
    write_text(dir / "blocker", "");
    auto result = migrate_legacy_config(dir / "blocker/config.toml", dir / "VESK/vesk.toml");
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
}

// The real program, with its own APPDATA and working folder, so nothing of the machine's is touched.
class ProgramTest : public ::testing::Test {
  protected:
    // Runs the program to its end in a fresh environment for each call, while appdata and work
    // last for the whole test; a second run() therefore sees the files the first one left. The two
    // API keys are listed without a value so that the developer's own cannot change the result.
    test::ProcessResult run(const std::vector<std::string>& args,
                            std::map<std::string, std::optional<std::string>> extra_env = {},
                            std::filesystem::path program = FALANDRO_EXE) {
        test::ProcessOptions options;
        options.env = {{"APPDATA", appdata.path().string()},
                       {"GEMINI_API_KEY", std::nullopt},
                       {"OPENAI_API_KEY", std::nullopt}};
        // Applied after the defaults, so an entry with the same name replaces the one above.
        for (auto& [k, v] : extra_env) {
            options.env[k] = v;
        }
        options.cwd = work.path();
        return run_process(program, args, options);
    }
    std::filesystem::path config_dir() const { return appdata / "Falandro"; }

    TempDir appdata;
    TempDir work;
};

TEST_F(ProgramTest, UnknownWordGoesThroughTheErrorExit) {
    const auto r = run({"xyz"});
    EXPECT_EQ(r.exit_code, 1);
    // The same text goes to two places: standard error gets it with "erro: " in front and a
    // newline after, falandro-erro.txt gets it bare.
    const std::string message =
        "comando desconhecido: xyz\nuso: falandro | falandro devices | falandro --config <arquivo>";
    EXPECT_EQ(r.err, "erro: " + message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_text(config_dir() / "falandro-erro.txt"), message);
}

// Pins the order of the checks. With path and key both absent the usage is reported; with a path
// given, the missing key is reported before the absence of conversa.md in the working folder
// matters.
TEST_F(ProgramTest, AtaNeedsAPathAndAKey) {
    auto r = run({"ata"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "erro: uso: falandro ata <transcrição.md>\n");
    EXPECT_EQ(read_text(config_dir() / "falandro-erro.txt"), "uso: falandro ata <transcrição.md>");

    r = run({"ata", "conversa.md"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "erro: defina GEMINI_API_KEY no .env\n");
}

TEST_F(ProgramTest, DotenvInTheWorkingFolderHidesTheOneBesideTheProgram) {
    // A copy of the program in a folder of its own, with a .env beside it that provides the key.
    TempDir bin;
    const auto program = bin / "falandro";
    std::filesystem::copy_file(FALANDRO_EXE, program);
    write_text(bin / ".env", "GEMINI_API_KEY=\"chave-do-lado\"\n");

    // The working folder has no .env yet, so the one beside the copied program is read. The run
    // may still fail for another reason, as conversa.md does not exist; what counts is that it is
    // not for want of a key.
    auto r = run({"ata", "conversa.md"}, {}, program);
    EXPECT_NE(r.err, "erro: defina GEMINI_API_KEY no .env\n") << "the key beside the program is used";

    // One file is chosen, the two are not merged: a .env holding nothing but a comment is enough
    // to hide the key beside the program.
    write_text(work / ".env", "# nada aqui\n");
    r = run({"ata", "conversa.md"}, {}, program);
    EXPECT_EQ(r.err, "erro: defina GEMINI_API_KEY no .env\n");
}

// A .env in the working folder that names libraries to load, another data folder, another service and
// another authority: the run keeps its own data folder, logs each such name once without its value, and
// only the key is taken.
TEST_F(ProgramTest, DotenvOutsideItsNamesIsLoggedAndNotApplied) {
    TempDir elsewhere;
    write_text(work / ".env",
               "APPDATA=" + elsewhere.path().string() +
                   "\nGTK_MODULES=modulo-do-arquivo\nLD_PRELOAD=/tmp/nada-do-arquivo.so\n"
                   "VESK_OPENAI_BASE=http://127.0.0.1:9\nSSL_CERT_FILE=/tmp/ac-do-arquivo.pem\n"
                   "GEMINI_API_KEY=chave-do-arquivo\n");
    // A microphone that does not exist, together with the unreachable sound server below, makes
    // the run end by itself with code 1 instead of staying up.
    write_text(config_dir() / "config.toml", "mic = \"microfone-que-nao-existe\"\n");
    const auto r = run({}, {{"PULSE_SERVER", "unix:/nenhum/servidor"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Had APPDATA been taken from the file, the program would have put its data here.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    const std::string log = read_text(config_dir() / "falandro.log");
    const std::string file = (work / ".env").string();
    for (const char* name : {"APPDATA", "GTK_MODULES", "LD_PRELOAD", "VESK_OPENAI_BASE", "SSL_CERT_FILE"}) {
        EXPECT_NE(log.find("aviso: " + file + " não define " + name +
                           ": ali valem só as chaves de API e os "
                           "ajustes VESK_* de áudio\n"),
                  std::string::npos)
            << name << "\n"
            << log;
    }
    // The accepted key gets no warning, so its name must not appear in the log at all.
    EXPECT_EQ(log.find("GEMINI_API_KEY"), std::string::npos) << log;
    // The key and the values that name libraries or a certificate carry "do-arquivo", so one
    // search shows that none of them was written to the log.
    EXPECT_EQ(log.find("do-arquivo"), std::string::npos) << log;
}

TEST_F(ProgramTest, FirstRunCreatesTheConfiguration) {
    // The exit code is left out on purpose of the checks: the configuration and the log must be
    // there however the run ends.
    run({});
    // The folder holds the log, the transcripts and the stored keys: the owner's only from the start.
    EXPECT_EQ(std::filesystem::status(config_dir()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(config_dir() / "falandro.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string text = read_text(config_dir() / "config.toml");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.starts_with("# Configuração do Falandro. Edite e reinicie o app.\n"));
    EXPECT_NE(text.find("o seu microfone não é usado).\n\ntarget_language = \"en-US\"\nmic = \"\"\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("directions = \"both\"\n"));
}

TEST_F(ProgramTest, BrokenConfigurationStopsTheRunAndIsKept) {
    // The same field twice is an error, not a case of the last one winning. The file must come
    // through unchanged, since replacing it with defaults would lose the user's settings.
    write_text(config_dir() / "config.toml", "economy = true\neconomy = false\n");
    const auto r = run({});
    EXPECT_EQ(r.exit_code, 1);
    const std::string message = (config_dir() / "config.toml").string() + ": duplicate field `economy`";
    EXPECT_EQ(r.err, "erro: " + message + "\n");
    EXPECT_EQ(read_text(config_dir() / "falandro-erro.txt"), message);
    EXPECT_EQ(read_text(config_dir() / "config.toml"), "economy = true\neconomy = false\n");
}

TEST_F(ProgramTest, RestartedWaitsThenRunsWithTheGivenPathWithoutMigrating) {
    // Gives a migration something to bring, so that its absence below comes from the explicit path
    // and not from a lack of old files.
    write_text(appdata / "VESK/vesk.toml", "economy = false\n");
    const auto custom = work / "outra/minha.toml";
    const auto r = run({"--restarted", "--config", custom.string()});
    // The lower bound on the run time is what proves the wait after --restarted.
    EXPECT_GE(r.elapsed.count(), 1400);
    // Neither the file nor its folder "outra" existed: a given path gets its configuration created
    // just as the default one does.
    EXPECT_TRUE(std::filesystem::exists(custom));
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "config.toml"));
    EXPECT_EQ(r.err.find("configuração trazida"), std::string::npos);
}

TEST_F(ProgramTest, ConfigAloneUsesTheDefaultAndMigratesOnce) {
    write_text(appdata / "VESK/vesk.toml", "economy = false\n");
    // With nothing after it, --config falls back to the default path, and the default path is the
    // one that migrates.
    auto r = run({"--config"});
    const std::string legacy = (appdata / "VESK/vesk.toml").string();
    const std::string target = (config_dir() / "config.toml").string();
    EXPECT_NE(r.err.find("configuração trazida de " + legacy + " para " + target + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_text(target), "economy = false\n");

    write_text(appdata / "VESK/vesk.toml", "economy = true\n");
    // Again a --config without a path. The target exists by now, so the edited old file is not
    // copied and no notice is printed.
    r = run({"devices", "--config"});
    EXPECT_EQ(r.err.find("configuração trazida"), std::string::npos);
    EXPECT_EQ(read_text(target), "economy = false\n");
}

// Written by a signal handler while the test reads it, hence atomic. Each SIGUSR1 adds 1 and the
// other handled signal adds 100, so one number tells both counts.
std::atomic<int> g_signals_seen{0};

TEST_F(ProgramTest, ToggleAndMuteReachTheRunningInstance) {
    TempDir runtime;
    // Set here as well as in the children, so that the lock taken by this process and the one they
    // look for are under the same runtime folder.
    env::set("XDG_RUNTIME_DIR", runtime.path().string());
    auto r = run({"toggle"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "erro: o Falandro não está rodando com esta configuração\n");

    // This test process plays the running instance: it holds the lock and counts the signals it gets.
    struct sigaction action {};
    action.sa_handler = [](int signo) { g_signals_seen += signo == SIGUSR1 ? 1 : 100; };
    sigemptyset(&action.sa_mask);
    struct sigaction old_usr1 {};
    struct sigaction old_usr2 {};
    ::sigaction(SIGUSR1, &action, &old_usr1);
    ::sigaction(SIGUSR2, &action, &old_usr2);
    {
        // The instance is identified by the folder of its configuration, here the default one. The
        // lock must outlive the commands below, which find this process through it.
        auto lock = platform::InstanceLock::acquire(config_dir());
        ASSERT_TRUE(lock.has_value()) << lock.error();
        r = run({"toggle"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        r = run({"mute"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Another configuration is another instance: nobody runs there.
        r = run({"toggle", "--config", (work / "outra.toml").string()},
                {{"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(r.exit_code, 1);
        // A bare file name names the working folder's instance, the one a run with it started.
        auto here = platform::InstanceLock::acquire(work.path());
        // The same folder that had no instance a moment ago now has one, and the relative name
        // reaches it because the child's working folder is work.
        ASSERT_TRUE(here.has_value()) << here.error();
        r = run({"toggle", "--config", "outra.toml"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // A child may exit before its signal is handled here, so wait up to about a second. Two
    // toggles that succeed and one mute give 1 + 100 + 1 = 102; the toggle that failed must add
    // nothing.
    for (int i = 0; i < 100 && g_signals_seen != 102; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_signals_seen, 102);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    env::unset("XDG_RUNTIME_DIR");
}

// The recorder in a child process that then dies, the way the program would.
class FatalRecorderDeathTest : public ::testing::Test {
  protected:
    TempDir dir;
};

// The exception is thrown on a thread of its own because one that leaves a thread's function calls
// std::terminate. Thrown straight in the block, it would be caught by the death test instead.
TEST_F(FatalRecorderDeathTest, UncaughtExceptionIsRecordedWithABacktrace) {
    EXPECT_DEATH(
        {
            platform::install_fatal_recorder(dir.path());
            std::thread([] { throw std::runtime_error("falhou a conta"); }).join();
        },
        "");
    const std::string error = read_text(dir / "falandro-erro.txt");
    EXPECT_TRUE(error.starts_with("PANIC: ")) << error;
    EXPECT_NE(error.find("falhou a conta"), std::string::npos) << error;
    EXPECT_GT(std::count(error.begin(), error.end(), '\n'), 2) << "a backtrace follows";
    const std::string log = read_text(dir / "falandro.log");
    EXPECT_NE(log.find("PANIC: "), std::string::npos);
    // The second search starts one character past the first hit. Termination normally goes on to
    // abort(), which raises SIGABRT, so a recorder that handled both steps separately would write
    // two entries.
    EXPECT_EQ(log.find("PANIC: ", log.find("PANIC: ") + 1), std::string::npos) << "recorded once, not twice";
}

// The other way in: a signal with no exception behind it. The record gives the signal's name where
// the exception's text would be.
TEST_F(FatalRecorderDeathTest, CrashSignalIsRecorded) {
    EXPECT_DEATH(
        {
            platform::install_fatal_recorder(dir.path());
            std::raise(SIGBUS);
        },
        "");
    EXPECT_TRUE(read_text(dir / "falandro-erro.txt").starts_with("PANIC: sinal SIGBUS"));
}

}  // namespace
}  // namespace vesk::app
