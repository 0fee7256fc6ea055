#include "engines/gemini/gemini_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "engines/gemini/gemini_settings.h"

namespace vesk::engines {
namespace {

using nlohmann::json;

TEST(GeminiMessagesTest, SetupWithoutAndWithHandle) {
    GeminiSettings settings;
    EXPECT_EQ(gemini_setup_message(settings, "en-US", std::nullopt),
              R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"],"translationConfig":)"
              R"({"echoTargetLanguage":false,"targetLanguageCode":"en-US"}},"inputAudioTranscription":{},)"
              R"("model":"models/gemini-3.5-live-translate-preview","outputAudioTranscription":{},)"
              R"("sessionResumption":{}}})");
    const auto resumed = json::parse(gemini_setup_message(settings, "pt-BR", std::string("h-1")));
    EXPECT_EQ(resumed.at("setup").at("sessionResumption"), json({{"handle", "h-1"}}));
    EXPECT_EQ(resumed.at("setup").at("generationConfig").at("translationConfig").at("targetLanguageCode"),
              "pt-BR");
}

TEST(GeminiMessagesTest, AudioEndAndKeepAlive) {
    const std::vector<std::uint8_t> pcm{0x01, 0x00, 0xff, 0x7f};
    EXPECT_EQ(gemini_audio_message(pcm),
              R"({"realtimeInput":{"audio":{"data":"AQD/fw==","mimeType":"audio/pcm;rate=16000"}}})");
    EXPECT_EQ(gemini_end_message(), R"({"realtimeInput":{"audioStreamEnd":true}})");

    const auto keep_alive = json::parse(gemini_keep_alive_message());
    const auto bytes =
        base64::decode(keep_alive.at("realtimeInput").at("audio").at("data").get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(3200, 0));
}

struct RateCase {
    const char* mime;
    std::uint32_t rate;
};

class GeminiPartRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(GeminiPartRateTest, ReadsRateFromMimeType) {
    EXPECT_EQ(gemini_part_rate(GetParam().mime), GetParam().rate) << GetParam().mime;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiPartRateTest,
    ::testing::Values(RateCase{"audio/pcm;rate=24000", 24000}, RateCase{"audio/pcm;rate=16000;", 16000},
                      RateCase{"audio/pcm;rate=16000;channels=1", 24000},
                      RateCase{"audio/pcm;rate=12000", 24000}, RateCase{"", 24000},
                      RateCase{"audio/pcm", 24000}, RateCase{"audio/pcm;rate=", 24000},
                      RateCase{"audio/pcm;rate=+44100", 44100}, RateCase{"audio/pcm;rate=-8000", 24000},
                      RateCase{"audio/pcm;rate=8000;rate=16000", 8000},
                      RateCase{"audio/pcm;rate=22050 ", 22050}, RateCase{"audio/pcm;rate=4294967296", 24000},
                      RateCase{"rate=48000", 48000}));

struct UsageCase {
    const char* message;
    std::optional<EngineEvent::Usage> usage;
};

class GeminiUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(GeminiUsageTest, ReadsOnlyIntegerCounts) {
    EXPECT_EQ(gemini_usage(json::parse(GetParam().message)), GetParam().usage) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiUsageTest,
    ::testing::Values(
        UsageCase{
            R"({"usageMetadata":{"promptTokenCount":1000,"responseTokenCount":2000,"totalTokenCount":3000}})",
            EngineEvent::Usage(1000, 2000, 0.0, (1000 * 3.5 + 2000 * 21.0) / 1e6)},
        UsageCase{R"({"usageMetadata":{"promptTokenCount":12.0,"responseTokenCount":5}})", std::nullopt},
        UsageCase{R"({"usageMetadata":{"promptTokenCount":-1,"responseTokenCount":5}})", std::nullopt},
        UsageCase{R"({"usageMetadata":{"promptTokenCount":"12"}})", std::nullopt},
        UsageCase{R"({"usageMetadata":{"responseTokenCount":5}})", std::nullopt},
        UsageCase{R"({"usageMetadata":[1,2]})", std::nullopt},
        UsageCase{R"({"usageMetadata":{"promptTokenCount":7}})",
                  EngineEvent::Usage(7, 0, 0.0, 7 * 3.5 / 1e6)},
        UsageCase{R"({"usageMetadata":{"promptTokenCount":7,"responseTokenCount":2.5}})",
                  EngineEvent::Usage(7, 0, 0.0, 7 * 3.5 / 1e6)},
        UsageCase{R"({"usageMetadata":{"promptTokenCount":0,"responseTokenCount":-4}})",
                  EngineEvent::Usage(0, 0, 0.0, 0.0)}));

struct UrlCase {
    const char* base;
    const char* url;  // nullptr: refused
};

class GeminiUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(GeminiUrlTest, TurnsOriginIntoEndpoint) {
    const auto url = gemini_url_for_base(GetParam().base);
    if (GetParam().url == nullptr) {
        EXPECT_FALSE(url) << GetParam().base << " gave " << url.value_or("");
    } else {
        ASSERT_TRUE(url) << GetParam().base << ": " << url.error();
        EXPECT_EQ(*url, std::string(GetParam().url) +
                            "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiUrlTest,
    ::testing::Values(
        UrlCase{"https://generativelanguage.googleapis.com", "wss://generativelanguage.googleapis.com"},
        UrlCase{"https://proxy.example.com:8443/", "wss://proxy.example.com:8443"},
        UrlCase{"wss://proxy.example.com", "wss://proxy.example.com"},
        UrlCase{"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
        UrlCase{"ws://localhost:9", "ws://localhost:9"}, UrlCase{"http://[::1]:80", "ws://[::1]:80"},
        UrlCase{"http://example.com", nullptr}, UrlCase{"http://127.0.0.1.example.com", nullptr},
        UrlCase{"http://127.0.0.256", nullptr}, UrlCase{"ftp://example.com", nullptr},
        UrlCase{"example.com", nullptr}, UrlCase{"https://example.com/v1", nullptr},
        UrlCase{"https://user@example.com", nullptr}, UrlCase{"https://example.com?x=1", nullptr},
        UrlCase{"https://example.com:99999", nullptr}, UrlCase{"https://example.com:", nullptr},
        UrlCase{"https://", nullptr}));

}  // namespace
}  // namespace vesk::engines
