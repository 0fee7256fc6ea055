// A translator run on the private sound server (scripts/sound-server) against the fake OpenAI service,
// with the transcript on; then "falandro ata" on the file it wrote, against the fake minutes service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/env.h"
#include "support/fake_minutes_server.h"
#include "support/fake_openai_server.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// The translator and the later "ata" command work in the same directory, so the transcript written
// by one is the input of the other. Both talk to fake services on this machine, but the translator
// still needs a real sound server.
class TranscriptRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only tests of this fixture need sound; AtaCommand below is a plain TEST and runs without
        // the server.
        if (!env::get("PULSE_SERVER")) {
            GTEST_SKIP() << "needs the private sound server (scripts/sound-server start; eval its env)";
        }
    }

    test::ProcessOptions options(std::map<std::string, std::optional<std::string>> extra) const {
        test::ProcessOptions o;
        o.env = {{"APPDATA", (dir / "appdata").string()}, {"XDG_RUNTIME_DIR", dir.path().string()},
                 {"GEMINI_API_KEY", std::nullopt},        {"OPENAI_API_KEY", std::nullopt},
                 {"VESK_OPENAI_BASE", std::nullopt},      {"VESK_GEMINI_BASE", std::nullopt}};
        // Applied last, so an entry in extra replaces the default of the same name. The translator
        // gets an OpenAI key and base this way, while the Gemini ones stay at nullopt.
        for (auto& [k, v] : extra) {
            o.env[k] = v;
        }
        o.cwd = dir.path();
        o.timeout = 60s;
        return o;
    }

    std::string log() const { return read_text(dir / "falandro.log"); }

    template <class Check>
    bool wait_until(Check check, std::chrono::seconds timeout = 30s) const {
        return test::eventually(check, timeout, 50ms);
    }

    std::vector<std::filesystem::path> transcripts() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With the error code, a directory that does not exist yet gives an empty list instead of
        // an exception. The test polls from the moment the program starts, before any transcript
        // is there.
        for (const auto& e : std::filesystem::directory_iterator(dir / "transcripts", ec)) {
            out.push_back(e.path());
        }
        return out;
    }

    TempDir dir;
};

TEST_F(TranscriptRunTest, BothSidesAreRecordedAndTheMinutesComeFromTheFile) {
    test::FakeOpenAiServer::Script script;
    // The pieces join to "Bom dia,  pessoal.  ", with two spaces in the middle and two at the end.
    // The file must say "Bom dia, pessoal.", so runs of spaces are reduced to one and the ends are
    // trimmed.
    script.input_transcript = {"Bom ", "dia, ", " pessoal.  "};
    script.output_transcript = {"Good ", "morning, ", "everyone."};
    test::FakeOpenAiServer translator(script);

    // Continuous audio and translation from the start, so both directions send without anyone speaking.
    const auto config = dir / "config.toml";
    // The value " Both " has spaces and a capital on purpose: the setting must still be understood
    // as both sides.
    write_text(config,
               "engine = \"openai\"\ncues = false\necho_guard = \"off\"\neconomy = false\n"
               "start_translating = true\ntranscript = \" Both \"\n");
    test::ChildProcess child(
        FALANDRO_EXE, {"--config", config.string()},
        options({{"OPENAI_API_KEY", "sk-test-transcript"}, {"VESK_OPENAI_BASE", translator.origin()}}));

    // Exactly one file is expected although two directions are recorded, because both sides go
    // into the same transcript. This is an ASSERT since the next line takes the first element.
    ASSERT_TRUE(wait_until([&] { return transcripts().size() == 1; })) << log();
    const auto path = transcripts()[0];
    EXPECT_THAT(path.filename().string(),
                ::testing::MatchesRegex("20[0-9]{2}-[01][0-9]-[0-3][0-9]_[0-9]{6}_UTC\\.md"));
    // Each side's utterance is written once its text has been quiet for 2.5 s (noticed on a 5 s report).
    const std::string mine =
        " · eu** (pt-BR → en-US)\n  - original: Bom dia, pessoal.\n  - tradução: Good morning, everyone.\n";
    // Both directions use the same scripted service, so the texts are equal and only the speaker
    // and the order of the languages tell the entries apart.
    const std::string theirs =
        " · outro lado** (en-US → pt-BR)\n  - original: Bom dia, pessoal.\n  - tradução: Good morning, "
        "everyone.\n";
    // The two entries may arrive in either order, so the wait asks for both. The time in front of
    // each speaker varies from run to run and is left out of the expected text.
    EXPECT_TRUE(wait_until([&] {
        const std::string text = read_text(path);
        return text.find(mine) != std::string::npos && text.find(theirs) != std::string::npos;
    })) << read_text(path)
        << "\n"
        << log();

    child.signal(SIGTERM);
    const auto ended = child.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::string text = read_text(path);
    const std::string stem = path.stem().string();
    // Read after the program has ended. The expected text runs on to the "- **" of the first
    // entry, so nothing else may stand between the notice and the conversation.
    EXPECT_TRUE(text.starts_with(
        "# Transcrição do VESK — " + stem +
        "\n\nGerada pelas transcrições do próprio motor (podem ter erros de reconhecimento). Tempo desde o "
        "início da sessão.\n\nEscopo no início da sessão: conversa inteira. Peça o consentimento dos "
        "participantes antes de registrar a conversa. Este aviso não comprova consentimento.\n\n- **"))
        << text;
    EXPECT_NE(log().find("transcrição desta sessão em " + path.string() + "\n"), std::string::npos) << log();
    EXPECT_TRUE(log().ends_with("saindo\n"));

    // The minutes of that file.
    test::FakeMinutesServer minutes_service(
        {test::FakeMinutesServer::text({"## Resumo\n", "Cumprimentos."})});
    const auto made = test::run_process(
        FALANDRO_EXE, {"ata", path.string()},
        options({{"GEMINI_API_KEY", "AIza-test-minutes"}, {"VESK_GEMINI_BASE", minutes_service.origin()}}));
    // The minutes go beside the transcript, under its name with "-ata" added. From here on
    // transcripts() would return two files.
    const auto minutes = dir / "transcripts" / (stem + "-ata.md");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, "ata gravada em " + minutes.string() + "\n");
    // The two streamed pieces must be joined as they come, with nothing between them and no line
    // end added after the last.
    EXPECT_EQ(read_text(minutes), "# Ata — " + stem + "\n\n_Gerada a partir de `" + stem +
                                      ".md` (transcrição automática; confira antes de enviar)._\n\n"
                                      "## Resumo\nCumprimentos.");
    const auto requests = minutes_service.requests();
    // A single request means that the command neither repeated the call nor split this short
    // transcript.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_NE(requests[0].body.find("Bom dia, pessoal."), std::string::npos);
    EXPECT_EQ(requests[0].headers.at("x-goog-api-key"), "AIza-test-minutes");
}

TEST(AtaCommand, ReportsTheFailureThroughTheErrorExit) {
    TempDir dir;
    // A heading without a single entry, which is what the command must recognise as an empty
    // transcript.
    write_text(dir / "t.md", "# Transcrição do VESK — t\n\n");
    test::ProcessOptions o;
    o.env = {{"APPDATA", dir.path().string()},
             {"GEMINI_API_KEY", "AIza-x"},
             {"VESK_GEMINI_BASE", "http://127.0.0.1:9"}};
    o.cwd = dir.path();
    const auto r = test::run_process(FALANDRO_EXE, {"ata", (dir / "t.md").string()}, o);
    // The base address points at a local port where this test runs no service. The error is
    // nevertheless about the transcript and not about the connection, so the file is checked
    // before the service is called.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "erro: a transcrição está vazia (nenhuma fala registrada)\n");
    EXPECT_EQ(r.out, "");

    // The key is read from the environment; an empty one counts as missing.
    o.env["GEMINI_API_KEY"] = "";
    // The file is still the empty transcript, yet the message is now about the key, so the key is
    // checked before the contents.
    EXPECT_EQ(test::run_process(FALANDRO_EXE, {"ata", (dir / "t.md").string()}, o).err,
              "erro: defina GEMINI_API_KEY no .env\n");
}

}  // namespace
}  // namespace vesk::app
