/*
 * Checks, with no connection open, how the outcome of a session's setup is read and worded. The
 * table feeds one parsed JSON message at a time to on_message and compares the resulting step,
 * plus the error when the step is Failed. The plain tests cover the ways a connection can end
 * before setup completes, and which keys can be sent as a header value.
 */
#include "engines/gemini/gemini_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::engines {
namespace {

using nlohmann::json;
using Step = GeminiSetup::Step;

// The table and the failure tests repeat this text inside their literals, so changing it here
// alone breaks the masking expectations.
constexpr std::string_view kKey = "AIzaSy-RECOGNISABLE-TEST-KEY";

struct SetupCase {
    const char* name;
    const char* message;
    Step step;
    const char* rejected;  // the Rejected detail when Failed
};

class GeminiSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(GeminiSetupTest, ReadsTheAcknowledgement) {
    const auto verdict = GeminiSetup::on_message(json::parse(GetParam().message), kKey);
    EXPECT_EQ(verdict.step, GetParam().step) << GetParam().message;
    // The other rows leave `rejected` null, so it is read only for Failed.
    if (GetParam().step == Step::Failed) {
        EXPECT_EQ(verdict.error, EngineError::rejected(GetParam().rejected));
    }
}

// The member's presence decides, not its value: a null setupComplete is still Ready. The Rejected
// detail is the error value as JSON, so a string error keeps its quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, GeminiSetupTest,
    ::testing::Values(SetupCase{"SetupComplete", R"({"setupComplete":{"sessionId":"s-1"}})", Step::Ready,
                                nullptr},
                      SetupCase{"SetupCompleteNull", R"({"setupComplete":null})", Step::Ready, nullptr},
                      SetupCase{"ErrorMember", R"({"error":{"code":403,"message":"API key not valid"}})",
                                Step::Failed, R"({"code":403,"message":"API key not valid"})"},
                      SetupCase{"ErrorHoldingTheKey", R"({"error":"key=AIzaSy-RECOGNISABLE-TEST-KEY"})",
                                Step::Failed, R"("key=***")"},
                      SetupCase{"OtherMember", R"({"serverContent":{}})", Step::Wait, nullptr},
                      SetupCase{"ArrayNotObject", R"([{"setupComplete":{}}])", Step::Wait, nullptr},
                      SetupCase{"TextNotObject", R"("setupComplete")", Step::Wait, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GeminiSetupEndTest, ClosingAndFailuresAreMasked) {
    EXPECT_EQ(GeminiSetup::on_close_frame("Internal error occurred.", kKey),
              EngineError::rejected("conexão fechada no setup: Internal error occurred."));
    // An empty reason keeps the colon and space, which tells it apart from a connection that ended
    // with no close frame.
    EXPECT_EQ(GeminiSetup::on_close_frame("", kKey), EngineError::rejected("conexão fechada no setup: "));
    EXPECT_EQ(GeminiSetup::on_connection_end(), EngineError::rejected("conexão fechada no setup"));
    EXPECT_EQ(GeminiSetup::on_failure("GET /ws?key=AIzaSy-RECOGNISABLE-TEST-KEY: 401", kKey),
              EngineError::connect_failed("GET /ws?key=***: 401"));
    EXPECT_EQ(GeminiSetup::on_close_frame("short key=abc", "abc"),
              EngineError::rejected("conexão fechada no setup: short key=***"));
}

TEST(GeminiSetupEndTest, KeysWithControlCharactersDoNotFitAHeader) {
    EXPECT_TRUE(GeminiSetup::key_fits_header("AIzaSy-abc_123"));
    EXPECT_TRUE(GeminiSetup::key_fits_header("a\tb"));
    EXPECT_FALSE(GeminiSetup::key_fits_header("abc\r\nX-Evil: 1"));
    // The explicit length keeps the NUL and what follows; a plain literal would stop at "a" and
    // pass.
    EXPECT_FALSE(GeminiSetup::key_fits_header(std::string_view("a\0b", 3)));
    EXPECT_FALSE(GeminiSetup::key_fits_header("abc\x7f"));
}

}  // namespace
}  // namespace vesk::engines
