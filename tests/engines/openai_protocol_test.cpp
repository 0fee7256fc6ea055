// The realtime-translation protocol without a network: settings, the messages we send, how service messages
// and their error texts are read, and the opening verdicts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/base64.h"
#include "common/env.h"
#include "engines/openai/openai_messages.h"
#include "engines/openai/openai_opening.h"
#include "engines/openai/openai_server_event.h"
#include "engines/openai/openai_settings.h"
#include "engines/pcm.h"
#include "support/case_name.h"

namespace vesk::engines {
namespace {

constexpr std::string_view kKey = "sk-TESTKEY-0123456789abcdef";

// --- Settings -------------------------------------------------------------------------------------------

struct OriginCase {
    const char* name;
    std::string origin;
    std::string url;  // empty: refused
};

class OpenAiOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OpenAiOrigin, BecomesTheTranslationsUrlOrIsRefused) {
    const auto& c = GetParam();
    const auto url = openai_url_for_origin(c.origin);
    if (c.url.empty()) {
        ASSERT_FALSE(url.has_value()) << *url;
        EXPECT_EQ(url.error().kind, EngineError::Kind::MissingConfig);
        EXPECT_NE(url.error().detail.find("VESK_OPENAI_BASE"), std::string::npos) << url.error().detail;
    } else {
        ASSERT_TRUE(url.has_value()) << url.error().display();
        EXPECT_EQ(*url, c.url);
    }
}

constexpr std::string_view kPath = "/v1/realtime/translations?model=gpt-realtime-translate";

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiOrigin,
    ::testing::Values(
        OriginCase{"PublicOrigin", "https://api.openai.com", "wss://api.openai.com" + std::string(kPath)},
        OriginCase{"TrailingSlash", "https://api.openai.com/", "wss://api.openai.com" + std::string(kPath)},
        OriginCase{"CapitalsAreLowered", "HTTPS://API.OpenAI.com",
                   "wss://api.openai.com" + std::string(kPath)},
        OriginCase{"WssWithPort", "wss://proxy.example.org:8443",
                   "wss://proxy.example.org:8443" + std::string(kPath)},
        OriginCase{"PlainLoopbackIpv4", "http://127.0.0.1:9000", "ws://127.0.0.1:9000" + std::string(kPath)},
        OriginCase{"PlainLocalhost", "ws://localhost:1", "ws://localhost:1" + std::string(kPath)},
        OriginCase{"PlainIpv6Loopback", "http://[::1]:80/", "ws://[::1]:80" + std::string(kPath)},
        OriginCase{"PlainLoopbackRange", "http://127.1.2.3", "ws://127.1.2.3" + std::string(kPath)},
        // A key must never travel in the clear beyond this machine.
        OriginCase{"PlainPublicHostIsRefused", "http://api.openai.com", ""},
        OriginCase{"PlainPrivateAddressIsRefused", "ws://10.0.0.1:80", ""},
        OriginCase{"LoopbackLookalikeIsRefused", "http://127.0.0.1.example.com", ""},
        OriginCase{"LocalhostLookalikeIsRefused", "http://localhost.example.com", ""},
        // Not an origin.
        OriginCase{"NoScheme", "api.openai.com", ""}, OriginCase{"FtpScheme", "ftp://api.openai.com", ""},
        OriginCase{"NoHost", "https://", ""}, OriginCase{"Path", "https://api.openai.com/v1", ""},
        OriginCase{"UserInfo", "https://user@api.openai.com", ""},
        OriginCase{"PortOutOfRange", "https://host:99999", ""}, OriginCase{"EmptyPort", "https://host:", ""},
        OriginCase{"Query", "https://host?x=1", ""}),
    vesk::test::name_field);

struct BearerCase {
    const char* name;
    std::string key;
    bool valid;
};

class OpenAiBearer : public ::testing::TestWithParam<BearerCase> {};

TEST_P(OpenAiBearer, RefusesControlCharacters) {
    const auto& c = GetParam();
    const auto bearer = openai_bearer(c.key);
    if (c.valid) {
        ASSERT_TRUE(bearer.has_value());
        EXPECT_EQ(*bearer, "Bearer " + c.key);
    } else {
        ASSERT_FALSE(bearer.has_value());
        EXPECT_EQ(bearer.error(), EngineError::missing_config("OPENAI_API_KEY inválida"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiBearer,
    ::testing::Values(BearerCase{"Plain", "sk-abc", true}, BearerCase{"TabIsAllowed", "sk\tabc", true},
                      BearerCase{"NonAsciiAndSpaceAreAllowed", "sk-é~ ", true},
                      BearerCase{"LineFeed", "sk\nabc", false},
                      BearerCase{"CarriageReturnStartingAHeader", "sk\rX-Other: 1", false},
                      BearerCase{"Delete", "sk\x7f", false},
                      BearerCase{"NulByte", std::string("sk\0x", 4), false},
                      BearerCase{"UnitSeparatorAlone", "\x1f", false}),
    vesk::test::name_field);

class OpenAiSettingsEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_key_ = env::get("OPENAI_API_KEY");
        saved_base_ = env::get("VESK_OPENAI_BASE");
        env::unset("VESK_OPENAI_BASE");
    }
    void TearDown() override {
        restore("OPENAI_API_KEY", saved_key_);
        restore("VESK_OPENAI_BASE", saved_base_);
    }
    static void restore(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            env::set(name, *value);
        } else {
            env::unset(name);
        }
    }
    std::optional<std::string> saved_key_;
    std::optional<std::string> saved_base_;
};

TEST_F(OpenAiSettingsEnv, KeyMustBePresentNonEmptyAndUtf8) {
    const auto missing = EngineError::missing_config("OPENAI_API_KEY");
    env::unset("OPENAI_API_KEY");
    EXPECT_EQ(OpenAiSettings::from_environment().error(), missing);
    env::set("OPENAI_API_KEY", "");
    EXPECT_EQ(OpenAiSettings::from_environment().error(), missing);
#ifndef _WIN32
    // Only an environment of bytes can hold a value that is not UTF-8 (Windows keeps UTF-16).
    env::set("OPENAI_API_KEY", "sk-\xff\xfe");
    EXPECT_EQ(OpenAiSettings::from_environment().error(), missing);
#endif
}

TEST_F(OpenAiSettingsEnv, DefaultsToThePublicApiWithTheTimeoutsOfTheService) {
    env::set("OPENAI_API_KEY", std::string(kKey) + " ");
    const auto settings = OpenAiSettings::from_environment();
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    EXPECT_EQ(settings->api_key, kKey);  // a stray space around a pasted key would escape masking
    EXPECT_EQ(settings->liveness.idle_timeout, std::chrono::seconds(20));
    EXPECT_EQ(settings->url, "wss://api.openai.com" + std::string(kPath));
    EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(settings->close_wait, std::chrono::seconds(5));
    EXPECT_EQ(settings->keepalive_idle, std::chrono::seconds(15));
    EXPECT_TRUE(settings->input_transcription);
}

TEST_F(OpenAiSettingsEnv, BaseVariableChoosesTheHost) {
    env::set("OPENAI_API_KEY", std::string(kKey));
    env::set("VESK_OPENAI_BASE", "http://127.0.0.1:4567");
    ASSERT_TRUE(OpenAiSettings::from_environment().has_value());
    EXPECT_EQ(OpenAiSettings::from_environment()->url, "ws://127.0.0.1:4567" + std::string(kPath));
    env::set("VESK_OPENAI_BASE", "http://example.com");
    const auto refused = OpenAiSettings::from_environment();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, EngineError::Kind::MissingConfig);
}

// --- Messages we send -----------------------------------------------------------------------------------

struct LanguageCase {
    const char* name;
    std::string target;
    std::string sent;
};

class OpenAiLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(OpenAiLanguage, IsCutAtTheFirstSeparatorAndLowerCased) {
    EXPECT_EQ(openai_messages::output_language(GetParam().target), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiLanguage,
    ::testing::Values(LanguageCase{"RegionAfterAHyphen", "pt-BR", "pt"},
                      LanguageCase{"ScriptAndRegionAfterUnderscores", "zh_Hant_TW", "zh"},
                      LanguageCase{"LanguageAlone", "fr", "fr"}, LanguageCase{"Capitals", "EN", "en"},
                      LanguageCase{"RegionAfterAnUnderscore", "en_US", "en"}, LanguageCase{"Empty", "", ""},
                      LanguageCase{"NothingBeforeTheSeparator", "-BR", ""}),
    vesk::test::name_field);

TEST(OpenAiMessagesTest, AreCompactJsonWithSortedKeys) {
    EXPECT_EQ(openai_messages::session_update("pt-BR", true),
              R"({"session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"}},)"
              R"("output":{"language":"pt"}}},"type":"session.update"})");
    EXPECT_EQ(openai_messages::session_update("en", false),
              R"({"session":{"audio":{"output":{"language":"en"}}},"type":"session.update"})");
    EXPECT_EQ(openai_messages::session_close(), R"({"type":"session.close"})");
    const std::vector<float> samples{0.5f, -1.0f};  // 16384, -32767 -> 00 40 01 80
    EXPECT_EQ(openai_messages::audio_append(samples),
              R"({"audio":"AEABgA==","type":"session.input_audio_buffer.append"})");
}

// --- Messages the service sends -------------------------------------------------------------------------

using Event = OpenAiServerEvent;

struct ServerCase {
    const char* name;
    std::string json;
    Event::Payload expected;
};

class OpenAiServerMessage : public ::testing::TestWithParam<ServerCase> {};

TEST_P(OpenAiServerMessage, IsReadByType) {
    const auto parsed = nlohmann::json::parse(GetParam().json);
    EXPECT_EQ(Event::from_json(parsed).payload, GetParam().expected) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiServerMessage,
    ::testing::Values(
        ServerCase{"SessionUpdated", R"({"type":"session.updated","session":{}})", Event::SessionUpdated{}},
        ServerCase{"SessionClosed", R"({"type":"session.closed"})", Event::SessionClosed{}},
        ServerCase{"SessionCreatedIsIgnored", R"({"type":"session.created","session":{"id":"s"}})",
                   Event::Ignored{}},
        ServerCase{"InputTranscriptDelta", R"({"type":"session.input_transcript.delta","delta":" olá"})",
                   Event::InputTranscript{" olá"}},
        ServerCase{"EmptyInputTranscriptDelta", R"({"type":"session.input_transcript.delta","delta":""})",
                   Event::InputTranscript{""}},
        ServerCase{"OutputTranscriptDelta", R"({"type":"session.output_transcript.delta","delta":"hi "})",
                   Event::OutputTranscript{"hi "}},
        ServerCase{"NumericDeltaIsIgnored", R"({"type":"session.output_transcript.delta","delta":7})",
                   Event::Ignored{}},
        ServerCase{"MissingDeltaIsIgnored", R"({"type":"session.input_transcript.delta"})", Event::Ignored{}},
        // 0x4000 = 16384 -> 0.5; 0x8000 = -32768 -> -1.0; the odd trailing byte is ignored.
        ServerCase{"AudioDeltaDropsTheOddByte",
                   R"({"type":"session.output_audio.delta","delta":"AEAAgAE=","sample_rate":24000})",
                   Event::AudioDelta{{0.5f, -1.0f}}},
        ServerCase{"UnpaddedAudioIsIgnored", R"({"type":"session.output_audio.delta","delta":"AEAAgAE"})",
                   Event::Ignored{}},
        ServerCase{"NullAudioIsIgnored", R"({"type":"session.output_audio.delta","delta":null})",
                   Event::Ignored{}},
        ServerCase{"EmptyAudioDelta", R"({"type":"session.output_audio.delta","delta":""})",
                   Event::AudioDelta{{}}},
        ServerCase{"ErrorWithCodeAndMessage",
                   R"({"type":"error","error":{"code":"insufficient_quota","message":"Quota exhausted"}})",
                   Event::Error{"insufficient_quota: Quota exhausted"}},
        ServerCase{"ErrorWithoutDetail", R"({"type":"error"})", Event::Error{"erro: "}},
        ServerCase{"NumericTypeIsIgnored", R"({"type":7,"delta":"x"})", Event::Ignored{}},
        ServerCase{"ArrayIsIgnored", R"(["session.closed"])", Event::Ignored{}},
        ServerCase{"StringIsIgnored", R"("session.closed")", Event::Ignored{}},
        ServerCase{"EmptyObjectIsIgnored", R"({})", Event::Ignored{}}),
    vesk::test::name_field);

struct ErrorTextCase {
    const char* name;
    std::string error_member;  // JSON of the "error" member
    std::string text;
};

class OpenAiErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(OpenAiErrorText, LabelFallsBackFromCodeToTypeToErro) {
    EXPECT_EQ(openai_error_text(nlohmann::json::parse(GetParam().error_member)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiErrorText,
    ::testing::Values(
        ErrorTextCase{"CodeFirst", R"({"code":"insufficient_quota","type":"x","message":"Quota exhausted"})",
                      "insufficient_quota: Quota exhausted"},
        ErrorTextCase{"TypeWhenTheCodeIsNotText",
                      R"({"code":429,"type":"rate_limit_exceeded","message":"Slow down"})",
                      "rate_limit_exceeded: Slow down"},
        ErrorTextCase{"TypeWithoutAMessage", R"({"code":null,"type":"invalid_request_error"})",
                      "invalid_request_error: "},
        ErrorTextCase{"ErroWhenNeitherIsText", R"({"code":1,"type":2,"message":"m"})", "erro: m"},
        ErrorTextCase{"MessageThatIsNotText", R"({"message":{"nested":true}})", "erro: "},
        ErrorTextCase{"StringMember", R"("boom")", "erro: "},
        ErrorTextCase{"NullMember", R"(null)", "erro: "}),
    vesk::test::name_field);

// --- Opening --------------------------------------------------------------------------------------------

TEST(OpenAiOpeningTest, OnlyUpdatedAndErrorEndTheWait) {
    using Step = OpenAiOpening::Step;
    EXPECT_EQ(OpenAiOpening::on_message(nlohmann::json::parse(R"({"type":"session.created"})"), kKey).step,
              Step::Wait);
    EXPECT_EQ(OpenAiOpening::on_message(nlohmann::json::parse(R"({"type":"session.closed"})"), kKey).step,
              Step::Wait);
    EXPECT_EQ(OpenAiOpening::on_message(nlohmann::json::parse(R"([1,2])"), kKey).step, Step::Wait);
    EXPECT_EQ(OpenAiOpening::on_message(nlohmann::json::parse(R"({"type":"session.updated"})"), kKey).step,
              Step::Ready);

    const auto rejected = OpenAiOpening::on_message(
        nlohmann::json::parse(
            R"({"type":"error","error":{"code":"invalid_api_key","message":"Incorrect API key )"
            R"(provided: sk-TESTKEY-0123456789abcdef."}})"),
        kKey);
    EXPECT_EQ(rejected.step, Step::Failed);
    EXPECT_EQ(rejected.error, EngineError::rejected("invalid_api_key: Incorrect API key provided: ***."));
}

TEST(OpenAiOpeningTest, ConnectionTextsAreMasked) {
    EXPECT_EQ(OpenAiOpening::on_close_frame("", kKey),
              EngineError::rejected("conexão fechada na abertura: "));
    EXPECT_EQ(OpenAiOpening::on_close_frame("bad sk-TESTKEY-0123456789abcdef", kKey),
              EngineError::rejected("conexão fechada na abertura: bad ***"));
    EXPECT_EQ(OpenAiOpening::on_connection_end(), EngineError::rejected("conexão fechada na abertura"));
    EXPECT_EQ(OpenAiOpening::on_failure("Authorization: Bearer sk-TESTKEY-0123456789abcdef refused", kKey),
              EngineError::connect_failed("Authorization: Bearer *** refused"));
}

}  // namespace
}  // namespace vesk::engines
