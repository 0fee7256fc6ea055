// The translator run end to end on the private sound server (scripts/sound-server), with the echo engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/audio_backend.h"
#include "common/env.h"
#include "engines/pcm.h"
#include "support/http_test_server.h"
#include "support/paced_feed.h"
#include "support/process.h"
#include "support/room_audio.h"
#include "support/server_streams.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// Each test gets a fresh directory for the configuration, the log and whatever else the run
// writes, so the tests share nothing but the sound server. A test waits for lines in the log
// instead of fixed delays, because how long the program takes to start depends on the machine.
class RunProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so config may stay unset on this
        // path.
        if (!env::get("PULSE_SERVER")) {
            GTEST_SKIP() << "needs the private sound server (scripts/sound-server start; eval its env)";
        }
        config = dir / "config.toml";
    }

    test::ProcessOptions options() const {
        // Only a bound on a hung program: the waits inside one test add up to more than a minute on a
        // loaded machine.
        return test::program_options(dir.path(), 180s);
    }

    // Runs with the common options; a test that needs its own environment passes changed options
    // to the overload below.
    std::unique_ptr<test::ChildProcess> start(const std::string& settings) {
        return start(settings, options());
    }
    std::unique_ptr<test::ChildProcess> start(const std::string& settings, const test::ProcessOptions& o) {
        // The settings go after three fixed keys, and TOML allows a key only once, so a caller
        // must not repeat engine, cues or echo_guard. Each setting needs its own line end.
        write_text(config, "engine = \"echo\"\ncues = false\necho_guard = \"off\"\n" + settings);
        return std::make_unique<test::ChildProcess>(FALANDRO_EXE,
                                                    std::vector<std::string>{"--config", config.string()}, o);
    }
    // Runs the same executable a second time with a command word; the shared configuration path is
    // what ties it to the run in progress. Exit code 0 covers only the sending, so callers wait
    // for the matching log line to see the effect.
    void command(const std::string& word) const {
        auto sent = test::run_process(FALANDRO_EXE, {word, "--config", config.string()}, options());
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
    }

    std::string log() const { return read_text(dir / "falandro.log"); }

    // Searches the whole log on each pass, not just what was added since the last one. Text that
    // an earlier step already wrote matches at once, so a wait proves something only if its text
    // is not there yet.
    bool wait_for_log(const std::string& text, std::chrono::seconds timeout = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    TempDir dir;
    std::filesystem::path config;
};

TEST_F(RunProgramTest, SigtermLeavesLikeQuitAndToggleReachesTheRun) {
    auto child = start("");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    EXPECT_NE(log().find("entrada ativa: CABLE-B Output → fone, tradução para pt-BR"), std::string::npos);

    // A second translator on the same configuration refuses instead of fighting over the devices.
    auto second = test::run_process(FALANDRO_EXE, {"--config", config.string()}, options());
    // run_process returns after the second program has ended, while the first still runs, so the
    // message must carry the first one's process id.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "erro: o Falandro já está rodando com esta configuração (processo " +
                              std::to_string(child->pid()) + ")\n");

    auto toggle = test::run_process(FALANDRO_EXE, {"toggle", "--config", config.string()}, options());
    EXPECT_EQ(toggle.exit_code, 0) << toggle.err;
    EXPECT_TRUE(wait_for_log("tradução LIGADA")) << log();

    child->signal(SIGTERM);
    const auto result = child->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Read after wait(), when the program can write nothing more. That lets the last check demand
    // that "saindo" is the final line, after the metrics of both directions.
    const std::string text = log();
    EXPECT_NE(text.find("[saída] métricas da sessão: falas "), std::string::npos);
    EXPECT_NE(text.find("[entrada] métricas da sessão: falas "), std::string::npos);
    EXPECT_TRUE(text.ends_with("saindo\n")) << text;
}

TEST_F(RunProgramTest, ConversationWithUnknownHeadphonesRunsOutboundOnly) {
    auto child = start("headphones = \"fone-que-nao-existe\"\n");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    // One snapshot serves all the checks, so the warnings must already be in the log when the
    // outbound engine reports ready.
    const std::string text = log();
    EXPECT_NE(text.find("aviso: entrada desligada: nenhum dispositivo de Playback corresponde a "
                        "\"fone-que-nao-existe\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("só a saída: a voz do outro lado não passa pelo VESK"), std::string::npos);
    // The brackets matter: the warning above contains "entrada" without them, while "[entrada]" is
    // the tag on lines from the inbound direction itself.
    EXPECT_EQ(text.find("[entrada]"), std::string::npos);
    // SIGINT must end the run with code 0, just as SIGTERM does in the other tests.
    child->signal(SIGINT);
    EXPECT_EQ(child->wait().exit_code, 0);
}

TEST_F(RunProgramTest, ListenWithoutHeadphonesDoesNotStart) {
    auto child = start("directions = \"listen\"\nheadphones = \"fone-que-nao-existe\"\n");
    // No signal is sent here: the program has to give up by itself, and a hang is bounded only by
    // the timeout in options().
    const auto result = child->wait();
    EXPECT_EQ(result.exit_code, 1);
    // The whole of stderr is compared, so the warning about the headphones must go to the log and
    // not here.
    EXPECT_EQ(result.err,
              "erro: roteamento inválido: \"só ouvir\" precisa da entrada (a voz do outro lado)\n");
    EXPECT_NE(log().find("aviso: entrada desligada: "), std::string::npos) << log();
}

TEST_F(RunProgramTest, QuickPhrasesWithoutKeyOrVoicesSayWhatIsMissing) {
    auto child = start("quick_phrases = true\n");
    EXPECT_TRUE(
        wait_for_log("frases curtas: 0 frases prontas em en-US; 0 frases prontas em pt-BR; "
                     "sem OPENAI_API_KEY: as vozes que faltam não são geradas\n"))
        << log();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait().exit_code, 0);
}

TEST_F(RunProgramTest, QuickPhrasesAreMadeOnceWithTheKey) {
    // Atomic, so that the handler can count on a server thread while the test reads. It is
    // declared before the server and so outlives it, since the handler keeps a reference.
    std::atomic<int> asked{0};
    test::HttpTestServer speech([&](const test::HttpTestServer::Request&) {
        ++asked;
        // A period of 60 samples gives 80 whole cycles in 4800, with a peak of 0.3, so the reply
        // is clearly not silence and ends close to zero.
        std::vector<float> samples(4800);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] =
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 60.0));
        }
        const auto bytes = engines::float_to_pcm16(samples);
        test::HttpTestServer::Reply reply;
        reply.content_type = "audio/pcm";
        reply.body.assign(bytes.begin(), bytes.end());
        return reply;
    });
    auto o = options();
    // The key makes the program generate the voices, and the base address sends those requests to
    // the server above.
    o.env["OPENAI_API_KEY"] = "sk-teste";
    o.env["VESK_OPENAI_BASE"] = speech.origin();
    auto child = start("quick_phrases = true\n", o);
    EXPECT_TRUE(
        wait_for_log("frases curtas: 29 vozes geradas para en-US; 29 frases prontas em en-US; "
                     "18 vozes geradas para pt-BR; 18 frases prontas em pt-BR\n"))
        << log();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait().exit_code, 0);
    // 47 requests for 47 phrases: one more would mean that a phrase was asked for twice. The count
    // is read after the program has ended, so late requests are included.
    EXPECT_EQ(asked.load(), 29 + 18);
    EXPECT_TRUE(std::filesystem::exists(dir / "frases" / "pt-BR" / "desculpa-pode-repetir.pcm"));
}

// The translation test asked for from the command line, with speech played into the test microphone:
// the echo engine's voice comes back, so there is a delay but no text; an output muted before the test
// is still muted after it.
TEST_F(RunProgramTest, TranslationTestRunsHeadlessAndKeepsTheMute) {
    auto child = start("");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    // Muted before the translation test begins, so that the checks further down can tell whether
    // the test left the mute alone.
    command("mute");
    ASSERT_TRUE(wait_for_log("saída EMUDECIDA pelo atalho")) << log();

    auto backend = audio::make_system_backend();
    auto mouth = backend->open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(mouth.has_value());
    (*mouth)->set_policy(audio::PlayoutPolicy::pass_through());
    command("teste");
    ASSERT_TRUE(wait_for_log("teste da tradução: fale depois do bipe, por 10 s")) << log();
    // The test listens through a microphone stream of its own beside the run's: speak once it is there.
    const auto pid = static_cast<std::uint32_t>(child->pid());
    ASSERT_TRUE(test::wait_for_streams(
        [&](const std::vector<test::ServerStream>&) {
            // The list passed in is ignored, since only streams of the translator's own process
            // count. Two captures on the microphone are needed: the run has one from the start,
            // and the second belongs to the translation test.
            const auto mine = test::streams_of(pid);
            return std::count_if(mine.begin(), mine.end(), [](const test::ServerStream& s) {
                       return !s.playback && s.device == "vesk_microphone";
                   }) >= 2;
        },
        30s))
        << log();

    // Two seconds of a spoken sentence in every three (the neural detector takes no tone for speech), at the
    // wall clock's pace, until the test reports: however long its engine takes to open on a busy machine,
    // speech falls inside the seconds it listens.
    const auto voice = test::room::speak("Bom dia, vamos começar a reunião de hoje.", "pt-br");
    ASSERT_FALSE(voice.empty()) << "espeak-ng did not speak";
    test::PacedFeed speech(**mouth, [&voice](std::span<float> block, std::size_t at) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Position within a cycle of 144,000 samples, three seconds, of which the first 96,000
            // may carry voice. A block can cross the boundary: with at = 143,900, i = 99 is the
            // last silent sample and i = 100 starts the sentence again. A recording shorter than
            // two seconds is followed by silence, and a longer one is cut.
            const auto n = (at + i) % 144'000;
            block[i] = n < 96'000 && n < voice.size() ? 0.5f * voice[n] : 0.0f;
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // The feed must run about every 10 ms to keep pace, so the log, which is read whole, is looked
    // at only every 200 ms.
    auto next_look = started;
    bool reported = false;
    while (!reported && std::chrono::steady_clock::now() - started < 40s) {
        speech.feed();
        std::this_thread::sleep_for(10ms);
        if (std::chrono::steady_clock::now() >= next_look) {
            reported = log().find("teste da tradução: atraso ") != std::string::npos;
            next_look += 200ms;
        }
    }
    ASSERT_TRUE(reported) << log();
    // A dash in place of the number would mean that no delay was measured, so the line must be
    // there without it.
    EXPECT_EQ(log().find("teste da tradução: atraso —"), std::string::npos) << log();
    // This has to come before the next mute command, which writes the same text itself.
    EXPECT_EQ(log().find("saída de volta"), std::string::npos) << log();
    // The command is a toggle. It answers "saída de volta" only if the output was still muted,
    // which confirms that the translation test did not change the state.
    command("mute");
    ASSERT_TRUE(wait_for_log("saída de volta")) << log();
    child->signal(SIGTERM);
    const auto result = child->wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("Falandro — teste da tradução: Atraso até ouvir a tradução: "),
              std::string::npos)
        << result.out;
    // Both texts are dashes because the echo engine returns sound without any transcript.
    EXPECT_NE(result.out.find("\n\nO motor entendeu:\n—\n\nTradução (en-US):\n—\n"), std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace vesk::app
