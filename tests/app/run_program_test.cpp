// The translator run end to end on the private sound server (scripts/sound-server), with the echo engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// Each test gets its own TempDir, so its configuration, log and runtime directory are not shared
// with another test. A skip raised in SetUp keeps the test body from running, so config may stay
// unset on that path.
class RunProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!env::get("PULSE_SERVER")) {
            GTEST_SKIP() << "needs the private sound server (scripts/sound-server start; eval its env)";
        }
        config = dir / "config.toml";
    }

    test::ProcessOptions options() const {
        test::ProcessOptions o;
        o.env = {{"APPDATA", (dir / "appdata").string()},
                 {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"GEMINI_API_KEY", std::nullopt},
                 {"OPENAI_API_KEY", std::nullopt}};
        o.cwd = dir.path();
        o.timeout = 60s;
        return o;
    }

    // The fixed lines come first and settings is appended to them. TOML forbids a repeated key, so
    // settings must not name engine, cues or echo_guard again.
    std::unique_ptr<test::ChildProcess> start(const std::string& settings) {
        write_text(config, "engine = \"echo\"\ncues = false\necho_guard = \"off\"\n" + settings);
        return std::make_unique<test::ChildProcess>(
            FALANDRO_EXE, std::vector<std::string>{"--config", config.string()}, options());
    }

    // Reads the file afresh on each call; a string kept from it is a snapshot that misses later
    // lines.
    std::string log() const { return read_text(dir / "falandro.log"); }

    // Polls every 50 ms and gives up with false at the deadline. The whole log is searched, so a
    // line written before the call counts too: wait for a text that no earlier step can have
    // produced.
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
    // Checked once, without waiting, so the program has to log this route before its ready line.
    EXPECT_NE(log().find("entrada ativa: CABLE-B Output → fone, tradução para pt-BR"), std::string::npos);

    // A second translator on the same configuration refuses instead of fighting over the devices.
    auto second = test::run_process(FALANDRO_EXE, {"--config", config.string()}, options());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "erro: o Falandro já está rodando com esta configuração (processo " +
                              std::to_string(child->pid()) + ")\n");

    auto toggle = test::run_process(FALANDRO_EXE, {"toggle", "--config", config.string()}, options());
    EXPECT_EQ(toggle.exit_code, 0) << toggle.err;
    EXPECT_TRUE(wait_for_log("tradução LIGADA")) << log();

    // Sent only once the toggle has shown up in the log. The log is read after wait returns, so
    // the closing metrics and the last line are already in it.
    child->signal(SIGTERM);
    const auto result = child->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string text = log();
    EXPECT_NE(text.find("[saída] métricas da sessão: falas "), std::string::npos);
    EXPECT_NE(text.find("[entrada] métricas da sessão: falas "), std::string::npos);
    EXPECT_TRUE(text.ends_with("saindo\n")) << text;
}

TEST_F(RunProgramTest, ConversationWithUnknownHeadphonesRunsOutboundOnly) {
    auto child = start("headphones = \"fone-que-nao-existe\"\n");
    ASSERT_TRUE(wait_for_log("[saída] motor pronto")) << log();
    const std::string text = log();
    EXPECT_NE(text.find("aviso: entrada desligada: nenhum dispositivo de Playback corresponde a "
                        "\"fone-que-nao-existe\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("só a saída: a voz do outro lado não passa pelo VESK"), std::string::npos);
    // Covers the log up to the snapshot taken at the ready line, not what is written later during
    // shutdown.
    EXPECT_EQ(text.find("[entrada]"), std::string::npos);
    // SIGINT here and SIGTERM in the test above: both must end with exit code 0.
    child->signal(SIGINT);
    EXPECT_EQ(child->wait().exit_code, 0);
}

TEST_F(RunProgramTest, ListenWithoutHeadphonesDoesNotStart) {
    auto child = start("directions = \"listen\"\nheadphones = \"fone-que-nao-existe\"\n");
    // No signal is sent, so exit code 1 has to come from the program itself. The cause is split in
    // two: the routing error goes to stderr, the warning about the headphones to the log.
    const auto result = child->wait();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "erro: roteamento inválido: \"só ouvir\" precisa da entrada (a voz do outro lado)\n");
    EXPECT_NE(log().find("aviso: entrada desligada: "), std::string::npos) << log();
}

}  // namespace
}  // namespace vesk::app
