/*
 * Checks how minutes are made from a transcript: the request sent, the file written, the move from
 * one model to the next, the error texts, the choice of the latest transcript and the background
 * jobs. A scripted FakeMinutesServer plays the service, giving its answers in order and keeping
 * the requests, while the AtaTest fixture points generate_minutes at it and collects the pauses.
 * Two parameterized suites cover answers that end the run at once and sequences that begin with a
 * busy model. The last tests call the folder lookup and AtaJobs directly on temporary folders.
 */
#include "app/ata/ata_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ata/ata_jobs.h"
#include "common/env.h"
#include "support/case_name.h"
#include "support/fake_minutes_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::FakeMinutesServer;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kKey = "AIzaSyTestKey-0123456789abcdef";
// The bullet with a time and a speaker is what makes this transcript count as having something to
// send; a heading and prose alone are refused, as ATranscriptWithoutEntriesIsRefusedWithoutTraffic
// shows.
constexpr std::string_view kTranscript =
    "# Transcrição do VESK — 2026-12-11_161700_UTC\n\n"
    "- **00:00:02 · eu** (pt-BR → en-US)\n  - original: Vamos fechar o orçamento na sexta.\n"
    "  - tradução: Let's close the budget on Friday.\n";

// Starting from kFlash, the generator is expected to go on to kLite and then kPro when a model is
// overloaded. The server's list of models is compared with these names.
const std::string kFlash = "gemini-flash-latest";
const std::string kLite = "gemini-flash-lite-latest";
const std::string kPro = "gemini-pro-latest";

// A transcript on disk and the options pointing at a fake service, with the pauses recorded instead of
// slept.
class AtaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transcript = dir / "transcripts" / "2026-12-11_161700_UTC.md";
        write_text(transcript, kTranscript);
    }

    // The wait callback captures the fixture, so the returned options must not be used after the
    // test ends. The timeout keeps its default unless a test sets it.
    AtaOptions options_for(const FakeMinutesServer& server) {
        AtaOptions o;
        o.api_base = server.origin() + "/v1beta/models";
        // Returns at once after noting the seconds, so a run that asks for pauses of 2, 4 and 6
        // seconds finishes without them and leaves {2, 4, 6} in waits.
        o.wait = [this](std::chrono::seconds s) { waits.push_back(s.count()); };
        return o;
    }

    std::expected<std::filesystem::path, std::string> generate(const FakeMinutesServer& server) {
        return generate_minutes(transcript, std::string(kKey), kFlash, options_for(server));
    }

    // The minutes go beside the transcript, under its stem with "-ata" added before the extension.
    std::filesystem::path minutes_path() const {
        return dir / "transcripts" / "2026-12-11_161700_UTC-ata.md";
    }

    TempDir dir;
    std::filesystem::path transcript;
    // Grows over all the generate calls of one test. An empty list means that no pause was asked
    // for, which the tests read as no move to another model.
    std::vector<long> waits;
};

// The generator writes this part itself, naming the transcript's stem and file; the model's text
// follows straight after it. A change to the wording has to be made here too.
constexpr std::string_view kHeader =
    "# Ata — 2026-12-11_161700_UTC\n\n"
    "_Gerada a partir de `2026-12-11_161700_UTC.md` (transcrição automática; confira antes de enviar)._\n\n";

TEST_F(AtaTest, SendsTheTranscriptWithThePromptAndWritesTheModelsText) {
    // The parts are joined with nothing between them: "Orçamento " and "fechado.\n" become one
    // line, so any separator added by the generator would break the comparison below.
    FakeMinutesServer server({FakeMinutesServer::text({"## Resumo\n", "Orçamento ", "", "fechado.\n"})});
    const auto minutes = generate(server);
    ASSERT_TRUE(minutes.has_value()) << minutes.error();
    EXPECT_EQ(*minutes, minutes_path());
    EXPECT_EQ(read_text(*minutes), std::string(kHeader) + "## Resumo\nOrçamento fechado.\n");
    struct stat st {};
    ASSERT_EQ(::stat(minutes->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Only the owner may read or
    // write the minutes, since they hold what was said in a meeting.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_THAT(waits, IsEmpty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1beta/models/gemini-flash-latest:generateContent");
    EXPECT_EQ(r.query, "");
    // The key travels in a request header, not in the JSON body, whose fields are all accounted
    // for below.
    EXPECT_EQ(r.headers.at("x-goog-api-key"), kKey);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    const auto body = nlohmann::json::parse(r.body);
    // This comparison alone would pass with a wrong body, because both sides come from the same
    // builder. The checks after it pin the contents, and the size of 3 rules out a field besides
    // contents, systemInstruction and generationConfig.
    EXPECT_EQ(body, nlohmann::json::parse(minutes_request_body(kTranscript)));
    EXPECT_EQ(body.at("contents").size(), 1U);
    EXPECT_EQ(body.at("contents")[0].at("role"), "user");
    EXPECT_EQ(body.at("contents")[0].at("parts")[0].at("text"), std::string(kTranscript));
    EXPECT_EQ(body.at("systemInstruction").at("parts").size(), 1U);
    EXPECT_EQ(body.at("generationConfig"), nlohmann::json::parse(R"({"temperature":0.2})"));
    EXPECT_EQ(body.size(), 3U);
    // Compact JSON, as services get it.
    EXPECT_EQ(r.body, body.dump());

    const std::string prompt = body.at("systemInstruction").at("parts")[0].at("text");
    EXPECT_EQ(prompt, minutes_prompt());
    EXPECT_TRUE(
        prompt.starts_with("Você recebe a transcrição de uma reunião feita por um tradutor simultâneo. "
                           "Cada fala tem o original e a tradução (a transcrição automática pode ter "
                           "erros de reconhecimento: deduza pelo contexto). Escreva a ATA em "
                           "português do Brasil, em Markdown, com estas seções:\n\n## Resumo\n"));
    EXPECT_NE(prompt.find("\n\n## Pendências\nLista no formato \"- [ ] tarefa — responsável — prazo\" (use "
                          "\"?\" quando não foi dito).\n\n## Perguntas em aberto\n"),
              std::string::npos);
    EXPECT_TRUE(
        prompt.ends_with("Lista. Se não houve, escreva \"Nenhuma.\"\n\nNão invente nada que não "
                         "esteja na transcrição. Não cite nomes de quem não foi mencionado."));
    // The checks above compare the start, one stretch of the middle and the end of the prompt. The
    // newline count catches a line added or lost in the parts between them.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 14);
}

TEST_F(AtaTest, ASecondRunOverwritesTheMinutes) {
    // The first text is longer than the second on purpose: if the file were overwritten without
    // being cut, the tail of the first would still follow "segunda".
    FakeMinutesServer first({FakeMinutesServer::text({"primeira versão, bem mais longa que a segunda"})});
    ASSERT_TRUE(generate(first).has_value());
    FakeMinutesServer second({FakeMinutesServer::text({"segunda"})});
    ASSERT_TRUE(generate(second).has_value());
    EXPECT_EQ(read_text(minutes_path()), std::string(kHeader) + "segunda");
}

struct FailureCase {
    std::string name;
    FakeMinutesServer::Answer answer;
    std::string error;  // whole text, or its start when it ends with "…"
};

class AtaFailure : public AtaTest, public ::testing::WithParamInterface<FailureCase> {};

// Answers that end the operation at the first model, with no file written.
TEST_P(AtaFailure, EndsAtOnceWithoutAFile) {
    // The second answer is a good one that must stay unused. If the generator went on to another
    // model, the list of models would have two names and a minutes file would exist.
    FakeMinutesServer server({GetParam().answer, FakeMinutesServer::text({"não devia chegar aqui"})});
    const auto minutes = generate(server);
    ASSERT_FALSE(minutes.has_value());
    const std::string& want = GetParam().error;
    if (want.ends_with("…")) {
        // The mark "…" takes three bytes in UTF-8, so cutting 3 removes exactly that character and
        // leaves the fixed start of the message. What follows it comes from the JSON parser and
        // isn't pinned.
        EXPECT_THAT(minutes.error(), ::testing::StartsWith(want.substr(0, want.size() - 3)));
    } else {
        EXPECT_EQ(minutes.error(), want);
    }
    EXPECT_THAT(server.models(), ElementsAre(kFlash));
    EXPECT_THAT(waits, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(minutes_path()));
}

// Sends the body exactly as given, for replies that are not JSON or have an unusual shape.
FakeMinutesServer::Answer raw(int status, std::string body) {
    FakeMinutesServer::Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// The body decides the outcome more than the status does. An error field means a refusal even with
// status 200, and its text falls back to "erro" when no string message is found. Without a parts
// array the reply has no text; with one that yields nothing but whitespace the minutes are empty.
// A body that doesn't parse is an invalid reply.
INSTANTIATE_TEST_SUITE_P(
    Answers, AtaFailure,
    ::testing::Values(
        FailureCase{"InvalidKey",
                    FakeMinutesServer::error(400, "API Key not valid. Please pass a valid API key.",
                                             "INVALID_ARGUMENT"),
                    "o Gemini recusou: API Key not valid. Please pass a valid API key."},
        FailureCase{"ErrorWithoutMessage", raw(500, R"({"error":{"code":500}})"), "o Gemini recusou: erro"},
        FailureCase{"ErrorMessageNotAString", raw(200, R"({"error":{"message":429}})"),
                    "o Gemini recusou: erro"},
        FailureCase{"ErrorThatIsAString", raw(200, R"({"error":"overloaded"})"), "o Gemini recusou: erro"},
        // Exact case only: "High Demand" is not the overload wording.
        FailureCase{"HighDemandInAnotherCase",
                    FakeMinutesServer::error(503, "High Demand right now", "UNAVAILABLE"),
                    "o Gemini recusou: High Demand right now"},
        FailureCase{"PartsWithOnlySpaces", FakeMinutesServer::text({"  ", "\n\t", " "}),
                    "o Gemini devolveu uma ata vazia"},
        FailureCase{"NoParts", FakeMinutesServer::text({}), "o Gemini devolveu uma ata vazia"},
        FailureCase{"NoCandidates", raw(200, R"({"candidates":[],"promptFeedback":{"blockReason":"OTHER"}})"),
                    "o Gemini não devolveu texto"},
        FailureCase{"PartsNotAnArray", raw(200, R"({"candidates":[{"content":{"parts":{"text":"x"}}}]})"),
                    "o Gemini não devolveu texto"},
        FailureCase{"JsonArray", raw(200, R"([1,2])"), "o Gemini não devolveu texto"},
        FailureCase{"PartsWithoutText",
                    raw(200, R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":7}]}}]})"),
                    "o Gemini devolveu uma ata vazia"},
        // Only the service's own 429 makes that wording an overload.
        FailureCase{"ExhaustedWithoutA429",
                    raw(500, R"({"error":{"code":500,"message":"Resource has been exhausted"}})"),
                    "o Gemini recusou: Resource has been exhausted"},
        FailureCase{"NotJson", raw(502, "<html>Bad Gateway</html>"), "resposta inválida do Gemini: …"},
        FailureCase{"EmptyBody", raw(200, ""), "resposta inválida do Gemini: …"}),
    vesk::test::name_field);

// The answers are given in order, one for each model asked, so a list may be longer than the
// number of requests. The waits are in seconds.
struct OverloadCase {
    std::string name;
    std::vector<FakeMinutesServer::Answer> answers;
    std::vector<std::string> models;
    std::vector<long> waits;
    std::string error;  // empty: the minutes were written
};

class AtaOverload : public AtaTest, public ::testing::WithParamInterface<OverloadCase> {};

TEST_P(AtaOverload, TriesTheNextModelAfterAGrowingPause) {
    const auto& c = GetParam();
    FakeMinutesServer server(c.answers);
    const auto minutes = generate(server);
    // Models and pauses are compared before the outcome, so a wrong sequence is still reported
    // when the assertion on the result stops the test.
    EXPECT_EQ(server.models(), c.models);
    EXPECT_EQ(waits, c.waits);
    if (c.error.empty()) {
        ASSERT_TRUE(minutes.has_value()) << minutes.error();
        EXPECT_EQ(read_text(*minutes), std::string(kHeader) + "ata");
    } else {
        ASSERT_FALSE(minutes.has_value());
        EXPECT_EQ(minutes.error(), c.error);
        EXPECT_FALSE(std::filesystem::exists(minutes_path()));
    }
}

// This wording counts as overload because the error's own code is 429; ExhaustedWithoutA429 has
// nearly the same message with 500 and is a plain refusal. The word "quota" does no harm here, as
// nothing about billing stands beside it.
const auto kTooMany =
    FakeMinutesServer::error(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED");
// For this answer and the next, the wording matters and a 503 is not enough:
// HighDemandInAnotherCase has the same status and "UNAVAILABLE", yet ends the run.
const auto kOverloaded =
    FakeMinutesServer::error(503, "The model is overloaded. Please try again later.", "UNAVAILABLE");
const auto kHighDemand = FakeMinutesServer::error(
    503, "This model is currently experiencing high demand. Spikes in demand are usually temporary.",
    "UNAVAILABLE");
const auto kDone = FakeMinutesServer::text({"ata"});

// The pause grows by two seconds with each overload: 2 after the first model, 4 after the second,
// 6 after the third, the last one noted even though no model is left. When all three are
// overloaded the error starts with the name of the last model; a refusal for another reason keeps
// the plain text and adds no pause.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AtaOverload,
    ::testing::Values(
        OverloadCase{"TooManyThenLite", {kTooMany, kDone}, {kFlash, kLite}, {2}, ""},
        OverloadCase{
            "OverloadedTwiceThenPro", {kOverloaded, kHighDemand, kDone}, {kFlash, kLite, kPro}, {2, 4}, ""},
        OverloadCase{"AllThreeOverloaded",
                     {kOverloaded, kTooMany, kHighDemand},
                     {kFlash, kLite, kPro},
                     {2, 4, 6},
                     "gemini-pro-latest: o Gemini recusou: This model is currently experiencing high demand. "
                     "Spikes in demand are usually temporary."},
        // A refusal of the second model that is not about load ends the operation there.
        OverloadCase{
            "OverloadedThenInvalidKey",
            {kOverloaded,
             FakeMinutesServer::error(403, "Permission denied: consumer suspended", "PERMISSION_DENIED"),
             kDone},
            {kFlash, kLite},
            {2},
            "o Gemini recusou: Permission denied: consumer suspended"},
        // "quota" with a credit keyword is about money, not load.
        OverloadCase{"BillingIsNotLoad",
                     {FakeMinutesServer::error(429, "Quota exceeded: check your billing account",
                                               "RESOURCE_EXHAUSTED"),
                      kDone},
                     {kFlash},
                     {},
                     "o Gemini recusou: Quota exceeded: check your billing account"}),
    vesk::test::name_field);

TEST_F(AtaTest, ATranscriptWithoutEntriesIsRefusedWithoutTraffic) {
    // Replaces the transcript from SetUp with a file that has text but no entry, so the refusal
    // depends on entries and not on the file's size.
    write_text(transcript,
               "# Transcrição do VESK — 2026-12-11_161700_UTC\n\nGerada pelas transcrições...\n\n");
    // The answer would succeed if asked for, so the errors below can't come from the service.
    FakeMinutesServer server({kDone});
    EXPECT_EQ(generate(server).error(), "a transcrição está vazia (nenhuma fala registrada)");
    EXPECT_THAT(server.requests(), IsEmpty());

    // A missing file names itself and the system's reason.
    const auto missing = dir / "nao-existe.md";
    const auto result = generate_minutes(missing, std::string(kKey), kFlash, options_for(server));
    EXPECT_THAT(result.error(), ::testing::StartsWith(missing.string() + ": No such file or directory"));

    // An unusable origin is reported once there is something to send, and nothing is sent.
    write_text(transcript, kTranscript);
    // The origin is held as a value or an error, so a bad one can be carried in the options and
    // its text comes back unchanged from generate_minutes.
    AtaOptions bad = options_for(server);
    bad.api_base = std::unexpected(std::string("VESK_GEMINI_BASE inválida: porta inválida"));
    EXPECT_EQ(generate_minutes(transcript, std::string(kKey), kFlash, bad).error(),
              "VESK_GEMINI_BASE inválida: porta inválida");
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(AtaTest, AStallPastTheTimeoutIsAConnectionFailureWithoutRetry) {
    // Apart from the stall this is a good answer, so only the timeout can make the run fail: 300
    // ms passes long before the 5 seconds do. A connection failure is not an overload, so no other
    // model is tried.
    auto stalled = kDone;
    stalled.stall = 5s;
    FakeMinutesServer server({stalled});
    AtaOptions o = options_for(server);
    o.timeout = 300ms;
    const auto minutes = generate_minutes(transcript, std::string(kKey), kFlash, o);
    ASSERT_FALSE(minutes.has_value());
    EXPECT_THAT(minutes.error(), ::testing::StartsWith("sem conexão com o Gemini: "));
    EXPECT_THAT(server.models(), ElementsAre(kFlash));
    EXPECT_THAT(waits, IsEmpty());
}

TEST_F(AtaTest, TheKeyNeverShowsInAnError) {
    // The service may repeat the key in its message. The generator has to replace it with "***"
    // and keep the words around it.
    FakeMinutesServer server({FakeMinutesServer::error(
        400, "API key not valid: " + std::string(kKey) + " is not a key", "INVALID_ARGUMENT")});
    const auto minutes = generate(server);
    ASSERT_FALSE(minutes.has_value());
    EXPECT_EQ(minutes.error(), "o Gemini recusou: API key not valid: *** is not a key");

    // This body isn't JSON, so the error takes the other path, through the parser. The test asks
    // only that the key is absent, whatever else the text quotes.
    FakeMinutesServer echo({raw(400, "bad request for key " + std::string(kKey))});
    const auto parse = generate(echo);
    ASSERT_FALSE(parse.has_value());
    EXPECT_EQ(parse.error().find(kKey), std::string::npos) << parse.error();
}

TEST_F(AtaTest, WorksOverVerifiedTls) {
    TempDir certs;
    const auto pki = test::make_test_certificates(certs.path());
    test::HttpTestServer::Options tls;
    tls.cert_pem = pki.server_cert_pem;
    tls.key_pem = pki.server_key_pem;
    FakeMinutesServer server({kDone}, tls);
    // The client checks the certificate against the host name it connects to, so the origin has to
    // use localhost here.
    ASSERT_TRUE(server.origin().starts_with("https://localhost:"));
    {
        // Without the test authority the certificate is refused.
        const auto refused = generate(server);
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error(), ::testing::StartsWith("sem conexão com o Gemini: "));
    }
    // Trust in the test authority lasts as long as this object, so the refused run has to come
    // before it and the accepted one within its life.
    test::ScopedCertFile trust(pki.ca_file);
    const auto minutes = generate(server);
    ASSERT_TRUE(minutes.has_value()) << minutes.error();
    EXPECT_EQ(read_text(*minutes), std::string(kHeader) + "ata");
}

// The origin comes from the process environment and passes the live engine's check.
class GeminiBase : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a value left behind would reach later
    // tests. TearDown also runs when an assertion has ended the test early.
    void TearDown() override { env::unset("VESK_GEMINI_BASE"); }
};

TEST_F(GeminiBase, FromTheProcessEnvironmentOnly) {
    env::unset("VESK_GEMINI_BASE");
    EXPECT_EQ(gemini_api_base_from_environment(), "https://generativelanguage.googleapis.com/v1beta/models");
    // A value of blanks counts as not set and gives the default origin.
    env::set("VESK_GEMINI_BASE", "  ");
    EXPECT_EQ(gemini_api_base_from_environment(), "https://generativelanguage.googleapis.com/v1beta/models");
    // The scheme is put in lower case and the closing slash dropped before the fixed path is
    // added, which avoids a double slash in the result.
    env::set("VESK_GEMINI_BASE", "HTTP://127.0.0.1:8080/");
    EXPECT_EQ(gemini_api_base_from_environment(), "http://127.0.0.1:8080/v1beta/models");
    env::set("VESK_GEMINI_BASE", "https://proxy.example.org:8443");
    EXPECT_EQ(gemini_api_base_from_environment(), "https://proxy.example.org:8443/v1beta/models");
    // Plain HTTP passed above for a loopback address but is refused for any such outside host,
    // since the key would cross the network unencrypted.
    env::set("VESK_GEMINI_BASE", "http://example.org");
    EXPECT_THAT(gemini_api_base_from_environment().error(),
                ::testing::StartsWith("VESK_GEMINI_BASE inválida: origem sem TLS só é aceita"));
    // A path or query is refused, not cut off, so a mistaken setting is noticed.
    env::set("VESK_GEMINI_BASE", "https://example.org/v1beta?key=x");
    EXPECT_EQ(gemini_api_base_from_environment().error(),
              "VESK_GEMINI_BASE inválida: a origem deve ser só esquema, host e porta");
}

TEST(LatestTranscript, TakesTheLastStampedTranscriptSkippingMinutes) {
    TempDir dir;
    // A folder that doesn't exist gives the same message as one without transcripts, with the
    // folder's path in it.
    EXPECT_EQ(latest_transcript(dir / "nao-existe").error(), "nenhuma transcrição em " +
                                                                 (dir / "nao-existe").string() +
                                                                 " (ligue a transcrição nas configurações)");
    write_text(dir / "2026-12-11_161700_UTC-ata.md", "ata");
    write_text(dir / "2026-12-12_090000_UTC-ata.md", "ata");
    write_text(dir / "notas.txt", "x");
    EXPECT_EQ(latest_transcript(dir.path()).error(),
              "nenhuma transcrição em " + dir.path().string() + " (ligue a transcrição nas configurações)");
    // The transcript of the 11th is written before that of the 9th, so the choice follows the
    // stamp in the name and not the time of writing. The minutes of the 12th have a later stamp
    // but are passed over.
    write_text(dir / "2026-12-11_161700_UTC.md", "t");
    write_text(dir / "2026-12-09_235959_UTC.md", "t");
    write_text(dir / "2026-12-11_161700_UTC.MD", "t");  // not exactly "md"
    EXPECT_EQ(latest_transcript(dir.path()), dir / "2026-12-11_161700_UTC.md");
    // Short stems are kept whatever they end with.
    write_text(dir / "ata.md", "t");
    // Names are compared as text, where letters come after digits, so "ata.md" now beats the
    // stamped transcript.
    EXPECT_EQ(latest_transcript(dir.path()), dir / "ata.md");
}

TEST(LatestTranscript, TheJobChecksTheFolderThenTheKey) {
    TempDir dir;
    AtaOptions o;
    // No server listens for this test: both errors must come before a request is made.
    o.api_base = std::string("http://127.0.0.1:9/v1beta/models");
    // Folder and key are both missing here and the folder is the one reported, which fixes the
    // order of the two checks.
    EXPECT_THAT(minutes_for_latest_transcript(dir.path(), std::nullopt, o).error(),
                ::testing::StartsWith("nenhuma transcrição em "));
    write_text(dir / "2026-12-11_161700_UTC.md", std::string(kTranscript));
    EXPECT_EQ(minutes_for_latest_transcript(dir.path(), std::nullopt, o).error(),
              "defina GEMINI_API_KEY no .env para gerar a ata");
    EXPECT_EQ(minutes_for_latest_transcript(dir.path(), std::string(), o).error(),
              "defina GEMINI_API_KEY no .env para gerar a ata");
}

TEST(AtaJobs, EachJobPostsOneResultAndGoingAwayCancelsTheRest) {
    TempDir dir;
    write_text(dir / "2026-12-11_161700_UTC.md", std::string(kTranscript));
    auto stalled = kDone;
    // Twice the 30-second limit checked at the end, so the test can pass only if destroying the
    // jobs cuts the request short.
    stalled.stall = 60s;
    FakeMinutesServer server({kDone, stalled});
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::expected<std::filesystem::path, std::string>> results;
    const auto start = std::chrono::steady_clock::now();
    {
        // The jobs live in an inner block so that their destructor runs before the final checks.
        // The mutex, the condition variable, the results and the server are declared outside it
        // because the callbacks use them until then.
        AtaJobs jobs(
            [&](std::expected<std::filesystem::path, std::string> result) {
                std::lock_guard lock(mutex);
                results.push_back(std::move(result));
                arrived.notify_all();
            },
            [&] {
                AtaOptions o;
                o.api_base = server.origin() + "/v1beta/models";
                return o;
            });
        jobs.start(dir.path(), std::string(kKey));
        {
            std::unique_lock lock(mutex);
            // The predicate covers a result that arrived before the wait began. With the second
            // job not yet started, results can be read below without the lock.
            ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return results.size() == 1; }));
        }
        ASSERT_TRUE(results[0].has_value()) << results[0].error();
        EXPECT_EQ(*results[0], dir / "2026-12-11_161700_UTC-ata.md");
        // The second one stalls at the service until the jobs go away.
        jobs.start(dir.path(), std::string(kKey));
        // Leaving the block before the request arrives could cancel a job that had not reached the
        // service; waiting for two requests makes sure that one in progress is interrupted.
        while (server.requests().size() < 2) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The cancelled job posts its result too, as an error, before the destructor returns. That is
    // why the count is already 2 and no lock is taken.
    ASSERT_EQ(results.size(), 2U);
    EXPECT_FALSE(results[1].has_value());
}

}  // namespace
}  // namespace vesk::app
