/*
 * Checks both directions of the Gemini live protocol without a connection. Outgoing are the setup,
 * audio, end and keep-alive messages and the endpoint URL built from an origin; incoming are the
 * sample rate in a MIME type, the token usage and the error text. Short outgoing messages are
 * compared as whole strings, while the resumed setup and the keep-alive are parsed and checked by
 * member. The tests share no state and need no order.
 */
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
    // Compared byte for byte, so member order counts: the keys stand in alphabetical order, as
    // nlohmann's default object sorts them. Without a handle, sessionResumption is still sent, as
    // an empty object.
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
    // In base64, 01 00 ff is AQD/ and the lone 7f becomes fw== with padding. The four bytes are
    // the little-endian samples 1 and 32767.
    EXPECT_EQ(gemini_audio_message(pcm),
              R"({"realtimeInput":{"audio":{"data":"AQD/fw==","mimeType":"audio/pcm;rate=16000"}}})");
    EXPECT_EQ(gemini_end_message(), R"({"realtimeInput":{"audioStreamEnd":true}})");

    const auto keep_alive = json::parse(gemini_keep_alive_message());
    // Decoded rather than compared as text: 3200 zero bytes are 1600 silent 16-bit samples, 100 ms
    // at the 16000 rate that audio messages declare.
    const auto bytes =
        base64::decode(keep_alive.at("realtimeInput").at("audio").at("data").get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(3200, 0));
}

struct RateCase {
    const char* name;
    const char* mime;
    std::uint32_t rate;
};

class GeminiPartRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(GeminiPartRateTest, ReadsRateFromMimeType) {
    EXPECT_EQ(gemini_part_rate(GetParam().mime), GetParam().rate) << GetParam().mime;
}

// The value runs from the first `rate=` to the next one or the end, loses a trailing semicolon or
// space, and must then be a number as a whole. So "8000;rate=16000" leaves "8000;" and reads 8000,
// but "16000;channels=1" does not parse. 12000 parses and is still turned down, and 4294967296 is
// 2^32, one more than the result type holds. Those cases, like a missing rate, give 24000.
INSTANTIATE_TEST_SUITE_P(
    Table, GeminiPartRateTest,
    ::testing::Values(RateCase{"Rate24000", "audio/pcm;rate=24000", 24000},
                      RateCase{"TrailingSemicolonRemoved", "audio/pcm;rate=16000;", 16000},
                      RateCase{"FollowedByChannelsUnparsable", "audio/pcm;rate=16000;channels=1", 24000},
                      RateCase{"UnknownRate12000", "audio/pcm;rate=12000", 24000},
                      RateCase{"NoMimeType", "", 24000}, RateCase{"NoRate", "audio/pcm", 24000},
                      RateCase{"EmptyRate", "audio/pcm;rate=", 24000},
                      RateCase{"LeadingPlus", "audio/pcm;rate=+44100", 44100},
                      RateCase{"Negative", "audio/pcm;rate=-8000", 24000},
                      RateCase{"FirstOfTwoRates", "audio/pcm;rate=8000;rate=16000", 8000},
                      RateCase{"TrailingSpaceRemoved", "audio/pcm;rate=22050 ", 22050},
                      RateCase{"Beyond32Bits", "audio/pcm;rate=4294967296", 24000},
                      RateCase{"RateAlone", "rate=48000", 48000}),
    [](const auto& p) { return std::string(p.param.name); });

struct UsageCase {
    const char* name;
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
            "BothCounts",
            R"({"usageMetadata":{"promptTokenCount":1000,"responseTokenCount":2000,"totalTokenCount":3000}})",
            EngineEvent::Usage(1000, 2000, 0.0, (1000 * 3.5 + 2000 * 21.0) / 1e6)},
        UsageCase{"FloatPrompt", R"({"usageMetadata":{"promptTokenCount":12.0,"responseTokenCount":5}})",
                  std::nullopt},
        UsageCase{"NegativePrompt", R"({"usageMetadata":{"promptTokenCount":-1,"responseTokenCount":5}})",
                  std::nullopt},
        UsageCase{"TextPrompt", R"({"usageMetadata":{"promptTokenCount":"12"}})", std::nullopt},
        UsageCase{"NoPrompt", R"({"usageMetadata":{"responseTokenCount":5}})", std::nullopt},
        UsageCase{"MetadataNotObject", R"({"usageMetadata":[1,2]})", std::nullopt},
        UsageCase{"NoResponse", R"({"usageMetadata":{"promptTokenCount":7}})",
                  EngineEvent::Usage(7, 0, 0.0, 7 * 3.5 / 1e6)},
        UsageCase{"FloatResponseReadsZero",
                  R"({"usageMetadata":{"promptTokenCount":7,"responseTokenCount":2.5}})",
                  EngineEvent::Usage(7, 0, 0.0, 7 * 3.5 / 1e6)},
        UsageCase{"NegativeResponseReadsZero",
                  R"({"usageMetadata":{"promptTokenCount":0,"responseTokenCount":-4}})",
                  EngineEvent::Usage(0, 0, 0.0, 0.0)}),
    [](const auto& p) { return std::string(p.param.name); });

struct UrlCase {
    const char* name;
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
    ::testing::Values(UrlCase{"PublicOrigin", "https://generativelanguage.googleapis.com",
                              "wss://generativelanguage.googleapis.com"},
                      UrlCase{"PortAndTrailingSlash", "https://proxy.example.com:8443/",
                              "wss://proxy.example.com:8443"},
                      UrlCase{"WssKept", "wss://proxy.example.com", "wss://proxy.example.com"},
                      UrlCase{"PlainLoopbackV4", "http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
                      UrlCase{"PlainLocalhost", "ws://localhost:9", "ws://localhost:9"},
                      UrlCase{"PlainLoopbackV6", "http://[::1]:80", "ws://[::1]:80"},
                      UrlCase{"PlainRemoteRefused", "http://example.com", nullptr},
                      UrlCase{"LoopbackLookalikeRefused", "http://127.0.0.1.example.com", nullptr},
                      UrlCase{"BadAddressRefused", "http://127.0.0.256", nullptr},
                      UrlCase{"OtherSchemeRefused", "ftp://example.com", nullptr},
                      UrlCase{"NoSchemeRefused", "example.com", nullptr},
                      UrlCase{"PathRefused", "https://example.com/v1", nullptr},
                      UrlCase{"UserInfoRefused", "https://user@example.com", nullptr},
                      UrlCase{"QueryRefused", "https://example.com?x=1", nullptr},
                      UrlCase{"PortOutOfRange", "https://example.com:99999", nullptr},
                      UrlCase{"EmptyPort", "https://example.com:", nullptr},
                      UrlCase{"NoHost", "https://", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

struct ErrorTextCase {
    const char* name;
    json error;
    const char* text;
};

class GeminiErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

// The router reads the code, status and message; nested details are left out, however deep they go.
TEST_P(GeminiErrorTextTest, KeepsThePlainMembersOnly) {
    EXPECT_EQ(gemini_error_text(GetParam().error), GetParam().text);
}

// Objects and arrays nested in the error are dropped, whether the error itself is an object or an
// array. Scalars are printed as JSON, so text keeps its quotes. In the first case 429 and
// RESOURCE_EXHAUSTED survive, which classify_failure recognises as a rate limit.
INSTANTIATE_TEST_SUITE_P(
    Values, GeminiErrorTextTest,
    ::testing::Values(
        ErrorTextCase{"Object",
                      json::parse(R"({"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED","details":[{"@type":"x"}]})"),
                      R"({"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"})"},
        ErrorTextCase{"Array", json::array({1, "a", json::object()}), R"([1,"a"])"},
        ErrorTextCase{"Text", json("quota"), R"("quota")"}, ErrorTextCase{"Number", json(7), "7"},
        ErrorTextCase{"Null", json(nullptr), "null"}),
    [](const auto& p) { return std::string(p.param.name); });

// Nested far deeper than any stack could follow: only moved, never copied or printed whole.
TEST(GeminiErrorText, DeeplyNestedDetailsAreNotWalked) {
    constexpr std::size_t kDepth = 500'000;
    json error = json::object();
    error["message"] = "m";
    // The parser keeps its own stack on the heap, so a million brackets parse without recursion,
    // and the temporary is moved into place.
    error["details"] = json::parse(std::string(kDepth, '[') + std::string(kDepth, ']'));
    // `error` is passed as an lvalue: a by-value parameter would copy the whole nesting, and
    // copying recurses once per level.
    EXPECT_EQ(gemini_error_text(error), R"({"message":"m"})");
}

}  // namespace
}  // namespace vesk::engines
