/*
 * Tests the making and loading of short spoken phrases for two languages against a local fake
 * speech server. prepare_quick_phrases reads the voice files under frases/<language>, asks the
 * service for the missing ones, writes what comes back and returns a summary with a bank per
 * language. The fixture supplies a temporary folder and the server; a test puts some voices in
 * place, scripts quiet or failing answers, then compares the summary, the requests received and
 * the files left behind. Separate tests cover TLS, the speech address built from an origin, and
 * where the key comes from.
 */
#include "app/jobs/quick_phrases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <set>

#include <nlohmann/json.hpp>
#include <string>

#include "app/keys/key_source.h"
#include "common/env.h"
#include "engines/api_origin.h"
#include "engines/pcm.h"
#include "pipeline/phrases/phrase_text.h"
#include "support/case_name.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using ::testing::ElementsAre;

// 0.4 s of a 24 kHz tone whose peak is `peak` (16-bit units).
std::string voice(int peak) {
    std::vector<float> samples(9600);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A 300 Hz tone at 24 kHz repeats every 80 samples, so its crests fall on samples 20, 100,
        // 180 and so on. Sample 100, overwritten below, is thus already a crest and the wave gets
        // no jump.
        samples[i] = static_cast<float>(
            peak / 32767.0 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / 24'000.0));
    }
    // Make sure the exact peak is in there.
    samples[100] = static_cast<float>(peak) / 32767.0f;
    const auto bytes = engines::float_to_pcm16(samples);
    return std::string(bytes.begin(), bytes.end());
}

// A fake speech endpoint: by default a good voice for every phrase; a script can make a phrase quiet on
// some attempts or answer with an error status.
class FakeSpeech {
  public:
    explicit FakeSpeech(HttpTestServer::Options options = {})
        : server_([this](const HttpTestServer::Request& r) { return answer(r); }, std::move(options)) {}

    // Called by the server for each request, so the lock keeps it apart from a test calling
    // quiet() or fail(). An error status set for the phrase comes before the quiet script, and
    // such a request still counts as an attempt.
    HttpTestServer::Reply answer(const HttpTestServer::Request& request) {
        HttpTestServer::Reply reply;
        reply.content_type = "audio/pcm";
        const auto body = nlohmann::json::parse(request.body);
        const std::string input = body.at("input");
        const std::lock_guard lock(mutex_);
        // A new phrase starts from 0, so its first attempt is number 1. The count lasts as long as
        // the server and goes on over several prepare calls in one test.
        const int attempt = ++attempts_[input];
        if (auto it = status_.find(input); it != status_.end()) {
            reply.status = it->second;
            reply.content_type = "application/json";
            reply.body = R"({"error":{"message":"nope"}})";
            return reply;
        }
        const bool quiet = quiet_attempts_.count({input, attempt}) > 0;
        // The two peaks sit on either side of the limit: a voice with peak 2000 is accepted, one
        // with 1999 is taken as too quiet.
        reply.body = voice(quiet ? 1999 : 2000);
        return reply;
    }

    // `attempt` counts from 1 per phrase. Other attempts at the same phrase still get a good
    // voice.
    void quiet(const std::string& phrase, int attempt) {
        const std::lock_guard lock(mutex_);
        quiet_attempts_.insert({phrase, attempt});
    }
    // Unlike quiet(), this applies to every later request for the phrase, not to a single attempt.
    void fail(const std::string& phrase, int status) {
        const std::lock_guard lock(mutex_);
        status_[phrase] = status;
    }
    std::vector<HttpTestServer::Request> requests() const { return server_.requests(); }
    // The phrases in the order the requests arrived, repeats included, so tests can check retries
    // and where the work stopped.
    std::vector<std::string> inputs() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) {
            out.push_back(nlohmann::json::parse(r.body).at("input"));
        }
        return out;
    }
    std::string url() const { return server_.origin() + "/v1/audio/speech"; }

  private:
    std::mutex mutex_;
    std::map<std::string, int> attempts_;                   // guarded by mutex_
    std::set<std::pair<std::string, int>> quiet_attempts_;  // guarded by mutex_
    std::map<std::string, int> status_;                     // guarded by mutex_
    // Must stay the last member: its handler uses the mutex and the maps above, so they have to
    // exist before the server starts and outlive it when it stops.
    HttpTestServer server_;
};

class QuickPhrasesPrepareTest : public testing::Test {
  protected:
    // Points the code under test at the fake server. Passing "" stands for a run without a key.
    SpeechService service(const std::string& key = "sk-test") const {
        SpeechService s;
        s.url = speech.url();
        s.key = key;
        return s;
    }
    std::filesystem::path folder(const std::string& language) const { return dir / "frases" / language; }
    // Writes the file where prepare_quick_phrases looks for it, under the same phrase_file_name.
    // The peak of 8000 is well above the quiet limit.
    void put_voice(const std::string& language, std::string_view phrase) const {
        test::write_text(folder(language) / pipeline::phrase_file_name(phrase), voice(8000));
    }
    bool has_voice(const std::string& language, std::string_view phrase) const {
        return std::filesystem::exists(folder(language) / pipeline::phrase_file_name(phrase));
    }

    test::TempDir dir;
    FakeSpeech speech;
};

TEST_F(QuickPhrasesPrepareTest, AsksOnlyForMissingVoicesWithTheDocumentedRequest) {
    put_voice("en-US", "Yes.");
    put_voice("en-US", "Great.");
    const auto ready = prepare_quick_phrases(dir.path(), "en-US", "fr-FR", service());

    // The list for en-US has 29 phrases and two were put in place, so 27 are asked for. French
    // gets no request and its count is 0, which leaves my_bank null instead of empty.
    EXPECT_EQ(ready.summary,
              "27 vozes geradas para en-US; 29 frases prontas em en-US; 0 frases prontas em fr-FR");
    ASSERT_NE(ready.target_bank, nullptr);
    EXPECT_EQ(ready.target_bank->size(), 29u);
    EXPECT_EQ(ready.my_bank, nullptr);

    const auto requests = speech.requests();
    ASSERT_EQ(requests.size(), 27u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/audio/speech");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
    // Compared as one string, which works because nlohmann::json writes object keys in
    // alphabetical order. "No." comes first because "Yes.", ahead of it in the list, already has a
    // voice.
    EXPECT_EQ(requests[0].body,
              R"({"input":"No.","instructions":"Natural, friendly tone, like in a work meeting.",)"
              R"("model":"gpt-4o-mini-tts","response_format":"pcm","voice":"alloy"})");
    const auto inputs = speech.inputs();
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "Yes."), 0);
    EXPECT_EQ(inputs.back(), "Let me share my screen.");
    EXPECT_TRUE(has_voice("en-US", "Sorry, could you repeat that?"));

    // The next start only loads.
    const auto again = prepare_quick_phrases(dir.path(), "en-US", "fr-FR", service());
    // With nothing to generate, the part about generated voices is left out of the summary, and
    // the request total stays at 27.
    EXPECT_EQ(again.summary, "29 frases prontas em en-US; 0 frases prontas em fr-FR");
    EXPECT_EQ(speech.requests().size(), 27u);
}

TEST_F(QuickPhrasesPrepareTest, QuietAnswerIsAskedAgainWithoutInstructionsThenSkipped) {
    // Puts 14 of the 16 Spanish voices in place, so the requests below are for the two scripted
    // phrases alone.
    for (const auto phrase : pipeline::quick_phrase_list("es")) {
        if (phrase != "Sí." && phrase != "No.") {
            put_voice("es", phrase);
        }
    }
    // "Sí." is quiet on both tries and is given up for this run; "No." is quiet once and sounds on
    // the second try. That makes 2 + 2 = 4 requests, one new voice and 14 + 1 = 15 ready.
    speech.quiet("Sí.", 1);
    speech.quiet("Sí.", 2);
    speech.quiet("No.", 1);
    const auto ready = prepare_quick_phrases(dir.path(), "es", "fr", service());

    const auto requests = speech.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(nlohmann::json::parse(requests[0].body).contains("instructions"));
    EXPECT_FALSE(nlohmann::json::parse(requests[1].body).contains("instructions"));
    EXPECT_THAT(speech.inputs(), ElementsAre("Sí.", "Sí.", "No.", "No."));
    // A voice that is too quiet is not written, since a file on disk would count as ready and the
    // phrase would not be asked for again.
    EXPECT_FALSE(has_voice("es", "Sí."));
    EXPECT_TRUE(has_voice("es", "No."));
    EXPECT_EQ(ready.summary, "1 vozes geradas para es; 15 frases prontas em es; 0 frases prontas em fr");

    // The next start asks again for the phrase left without a voice, and this time it sounds.
    const auto again = prepare_quick_phrases(dir.path(), "es", "fr", service());
    // This is the third attempt at "Sí.", which is not scripted as quiet. One more request brings
    // the total to 5 and the voices to 16.
    EXPECT_EQ(speech.requests().size(), 5u);
    EXPECT_EQ(again.summary, "1 vozes geradas para es; 16 frases prontas em es; 0 frases prontas em fr");
}

TEST_F(QuickPhrasesPrepareTest, RefusalStopsOnlyThatLanguageAndKeepsWhatWasWritten) {
    // "Okay." is third in the English list, after "Yes." and "No.", so two voices are already
    // written when the 401 arrives.
    speech.fail("Okay.", 401);
    const auto ready = prepare_quick_phrases(dir.path(), "en", "pt-BR", service());
    EXPECT_EQ(ready.summary,
              "vozes de en: TTS respondeu 401 Unauthorized para \"Okay.\"; 2 frases prontas em en; "
              "18 vozes geradas para pt-BR; 18 frases prontas em pt-BR");
    ASSERT_NE(ready.target_bank, nullptr);
    // The bank is searched by normalised text, in lower case and without the full stop, not by the
    // phrase as written.
    EXPECT_NE(ready.target_bank->find("yes"), nullptr);
    EXPECT_NE(ready.target_bank->find("no"), nullptr);
    EXPECT_EQ(ready.target_bank->find("okay"), nullptr);
    const auto inputs = speech.inputs();
    // A later phrase of the same language is not asked for after the refusal, while all 18 of the
    // second language still are.
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "Okay, agreed."), 0);
    ASSERT_NE(ready.my_bank, nullptr);
    EXPECT_EQ(ready.my_bank->size(), 18u);
}

TEST_F(QuickPhrasesPrepareTest, WithoutAKeyExistingVoicesStillLoad) {
    put_voice("pt-BR", "Sim.");
    put_voice("pt-BR", "Pode repetir?");
    // An empty key turns off generation but not loading: no request goes out, and the reason is
    // put at the end of the summary.
    const auto ready = prepare_quick_phrases(dir.path(), "pt-BR", "en", service(""));
    EXPECT_EQ(ready.summary,
              "2 frases prontas em pt-BR; 0 frases prontas em en; "
              "sem OPENAI_API_KEY: as vozes que faltam não são geradas");
    ASSERT_NE(ready.target_bank, nullptr);
    EXPECT_NE(ready.target_bank->find("pode repetir"), nullptr);
    EXPECT_EQ(ready.my_bank, nullptr);
    EXPECT_TRUE(speech.requests().empty());
}

TEST_F(QuickPhrasesPrepareTest, UnreachableServiceStopsTheLanguage) {
    SpeechService s = service();
    {
        // The server lives only inside this block. Its address is copied out first, so afterwards
        // the port has nobody listening and the connection fails.
        FakeSpeech gone;
        s.url = gone.url();
    }
    const auto ready = prepare_quick_phrases(dir.path(), "en", "xx", s);
    // The middle of the text comes from the failed connection and can differ between systems, so
    // just the start and the end are compared.
    EXPECT_TRUE(ready.summary.starts_with("vozes de en: TTS: ")) << ready.summary;
    EXPECT_TRUE(ready.summary.ends_with("; 0 frases prontas em en; 0 frases prontas em xx")) << ready.summary;
}

TEST_F(QuickPhrasesPrepareTest, FolderThatCannotBeMadeSkipsGeneration) {
    // A plain file takes the place of the "frases" folder, so the language folder cannot be
    // created under it. Generation stops before the first request, as voices that cannot be stored
    // would be paid for in vain.
    test::write_text(dir / "frases", "um arquivo no lugar da pasta");
    const auto ready = prepare_quick_phrases(dir.path(), "en", "fr", service());
    EXPECT_TRUE(ready.summary.starts_with((folder("en")).string() + ": ")) << ready.summary;
    EXPECT_TRUE(ready.summary.ends_with("; 0 frases prontas em en; 0 frases prontas em fr")) << ready.summary;
    EXPECT_TRUE(speech.requests().empty());
}

TEST_F(QuickPhrasesPrepareTest, LanguageThatIsNoFolderNameWritesNothing) {
    // The language is used as a folder name, so one with slashes and dots must not lead to any
    // request. The summary still names it as it was given.
    const auto ready = prepare_quick_phrases(dir.path(), "en/../../fora", "fr", service());
    EXPECT_TRUE(speech.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "fora"));
    EXPECT_TRUE(ready.summary.ends_with("0 frases prontas em en/../../fora; 0 frases prontas em fr"));
}

TEST_F(QuickPhrasesPrepareTest, UnusableOriginIsReported) {
    SpeechService s = service();
    // The address is either a URL or an error text. The error takes the place of the generation
    // result in the summary, and loading goes on as usual.
    s.url = std::unexpected(std::string("VESK_OPENAI_BASE inválida: esquema não suportado: ftp (use https)"));
    const auto ready = prepare_quick_phrases(dir.path(), "en", "fr", s);
    EXPECT_EQ(ready.summary,
              "vozes de en: VESK_OPENAI_BASE inválida: esquema não suportado: ftp (use https); "
              "0 frases prontas em en; 0 frases prontas em fr");
}

TEST(QuickPhrasesTls, VoicesComeOverVerifiedTls) {
    test::TempDir dir;
    const auto certs = test::make_test_certificates(dir.path());
    // Passing a certificate and its key makes this server speak TLS, unlike the one in the
    // fixture, so the test builds its own objects.
    FakeSpeech speech(HttpTestServer::Options{certs.server_cert_pem, certs.server_key_pem});
    // Has to be in place before the call below: the server's certificate is signed by the test
    // authority, and without trust in it the connection would be refused.
    const test::ScopedCertFile trust(certs.ca_file);
    for (const auto phrase : pipeline::quick_phrase_list("en")) {
        if (phrase != "Thanks.") {
            test::write_text(dir / "frases" / "en" / pipeline::phrase_file_name(phrase), voice(5000));
        }
    }
    SpeechService s;
    s.url = speech.url();
    s.key = "k";
    // Both sides use the same language. The missing voice is asked for once, and the second side
    // finds its file already there, hence one request and two counts of 29.
    const auto ready = prepare_quick_phrases(dir.path(), "en", "en", s);
    EXPECT_EQ(ready.summary, "1 vozes geradas para en; 29 frases prontas em en; 29 frases prontas em en");
    EXPECT_EQ(speech.requests().size(), 1u);
}

struct OriginCase {
    const char* name;
    std::string_view origin;
    std::string_view expected;  // empty: refused
};

class SpeechOriginTest : public testing::TestWithParam<OriginCase> {};

TEST_P(SpeechOriginTest, SpeechUrlUsesTheCheckedOrigin) {
    const auto url = engines::https_url_for_origin(GetParam().origin, "/v1/audio/speech");
    if (GetParam().expected.empty()) {
        // The message is evaluated only when the expectation fails, that is when there is a URL,
        // so reading *url is valid here.
        EXPECT_FALSE(url.has_value()) << *url;
    } else {
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(*url, GetParam().expected);
    }
}

// Scheme and host come out in lower case, the port is kept and a final slash is dropped before the
// path is added. Plain http passes for the loopback address but not for a public host, and an
// origin that brings its own path is refused.
INSTANTIATE_TEST_SUITE_P(Cases, SpeechOriginTest,
                         testing::Values(OriginCase{"PublicOrigin", "https://api.openai.com",
                                                    "https://api.openai.com/v1/audio/speech"},
                                         OriginCase{"CapitalsPortAndSlash", "HTTPS://Proxy.Example.org:8443/",
                                                    "https://proxy.example.org:8443/v1/audio/speech"},
                                         OriginCase{"WssBecomesHttps", "wss://h.example",
                                                    "https://h.example/v1/audio/speech"},
                                         OriginCase{"PlainLoopback", "http://127.0.0.1:9000",
                                                    "http://127.0.0.1:9000/v1/audio/speech"},
                                         OriginCase{"PlainPublicHostIsRefused", "http://api.openai.com", ""},
                                         OriginCase{"PathIsRefused", "https://h.example/v1", ""},
                                         OriginCase{"FtpIsRefused", "ftp://h.example", ""}),
                         vesk::test::name_field);

// The voices' key is the one the engines use: a key set or cleared from the settings page during the run
// wins over the environment's.
TEST(QuickPhrasesKey, ComesFromTheRunsKeySource) {
    struct Case {
        const char* name;
        std::optional<std::string> page;  // set from the page; nullopt with `cleared`: removed there
        bool cleared;
        std::string expected;
    };
    env::set("OPENAI_API_KEY", "sk-ambiente");
    for (const Case& c : {Case{"environment", std::nullopt, false, "sk-ambiente"},
                          Case{"set from the page", "  sk-tela \n", false, "sk-tela"},
                          Case{"cleared from the page", std::nullopt, true, ""}}) {
        // Each case starts with no page choice, so a key set by the case before cannot decide the
        // result.
        key_source::reset();
        if (c.page) {
            key_source::set("OPENAI_API_KEY", *c.page);
        } else if (c.cleared) {
            // Removing the key gives an empty result even though the environment variable is still
            // set.
            key_source::remove("OPENAI_API_KEY");
        }
        EXPECT_EQ(speech_key(), c.expected) << c.name;
    }
    // Both stores outlive this test, so they are put back for the tests that follow.
    key_source::reset();
    env::unset("OPENAI_API_KEY");
}

}  // namespace
}  // namespace vesk::app
