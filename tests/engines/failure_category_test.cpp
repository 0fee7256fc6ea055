/*
 * Checks how the text of an engine failure is turned into a category, and the Portuguese label of
 * the categories. The table passes service messages to classify_failure, which looks for keywords
 * without regard to case and falls back to Network. A second test passes texts built by
 * EngineError::display(), so the engines' own wording is covered as well. The classifier gets text
 * and no error type or status code, so the wording alone decides.
 */
#include "engines/router/failure_category.h"

#include <gtest/gtest.h>

#include <string>

#include "engines/engine_error.h"
#include "support/case_name.h"

namespace vesk::engines {
namespace {

struct ClassifyCase {
    std::string text;
    FailureCategory expected;
};

class ClassifyFailureTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyFailureTest, Classifies) {
    EXPECT_EQ(classify_failure(GetParam().text), GetParam().expected) << GetParam().text;
}

// The order is NoCredit, InvalidKey, RateLimited, Refused. "429 quota exceeded: billing" has
// rate-limit words too, yet "billing" puts it in NoCredit. Word order counts as well: "exceeded
// your current quota" is NoCredit, "Quota exceeded" is RateLimited. In RATE LİMİT the combining
// dot lands between i and m, so "limit" is not found. The 80 byte must likewise keep 4 and 29
// apart: dropping invalid bytes would join them into 429. That literal is split because the digits
// 29 would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ClassifyFailureTest,
    ::testing::Values(
        // Each keyword, in the shapes the services actually send.
        ClassifyCase{"o motor recusou a sessão: {\"code\":\"insufficient_quota\"}",
                     FailureCategory::NoCredit},
        ClassifyCase{"You exceeded your current quota, please check your plan", FailureCategory::NoCredit},
        ClassifyCase{"Insufficient credit on this account", FailureCategory::NoCredit},
        ClassifyCase{"Your credit balance is too low", FailureCategory::NoCredit},
        ClassifyCase{"Billing hard limit reached", FailureCategory::NoCredit},
        ClassifyCase{"Payment Required", FailureCategory::NoCredit},
        ClassifyCase{"falha de conexão: HTTP 402", FailureCategory::NoCredit},
        ClassifyCase{"Invalid API key provided", FailureCategory::InvalidKey},
        ClassifyCase{"Incorrect API key provided: sk-***", FailureCategory::InvalidKey},
        ClassifyCase{"API key not valid. Please pass a valid API key.", FailureCategory::InvalidKey},
        ClassifyCase{"reason: API_KEY_INVALID", FailureCategory::InvalidKey},
        ClassifyCase{"Unauthorized", FailureCategory::InvalidKey},
        ClassifyCase{"PERMISSION DENIED", FailureCategory::InvalidKey},
        ClassifyCase{"upgrade refused: 401", FailureCategory::InvalidKey},
        ClassifyCase{"upgrade refused: 403", FailureCategory::InvalidKey},
        ClassifyCase{"Rate limit reached for requests", FailureCategory::RateLimited},
        ClassifyCase{"429 Too Many Requests", FailureCategory::RateLimited},
        ClassifyCase{"status: RESOURCE_EXHAUSTED", FailureCategory::RateLimited},
        ClassifyCase{"Resource exhausted", FailureCategory::RateLimited},
        ClassifyCase{"Quota exceeded for metric", FailureCategory::RateLimited},
        ClassifyCase{"The model is overloaded", FailureCategory::RateLimited},
        ClassifyCase{"no capacity available", FailureCategory::RateLimited},
        ClassifyCase{"HTTP 429", FailureCategory::RateLimited},
        ClassifyCase{"Unsupported language", FailureCategory::Refused},
        ClassifyCase{"model not supported", FailureCategory::Refused},
        ClassifyCase{"invalid_request_error", FailureCategory::Refused},
        // The table is walked in order: the earlier row wins.
        ClassifyCase{"insufficient_quota (HTTP 429)", FailureCategory::NoCredit},
        ClassifyCase{"429 quota exceeded: billing", FailureCategory::NoCredit},
        ClassifyCase{"quota exceeded, 401", FailureCategory::InvalidKey},
        ClassifyCase{"unsupported: rate limit", FailureCategory::RateLimited},
        // Full Unicode lower-casing: the Kelvin sign lowers to "k".
        ClassifyCase{"INVALID API \u212AEY", FailureCategory::InvalidKey},
        ClassifyCase{"RATE LİMİT", FailureCategory::Network},  // "İ" lowers to "i" + combining dot
        // Nothing known: a network failure, with no cooldown.
        ClassifyCase{"falha de conexão: upgrade refused: 503 Service Unavailable", FailureCategory::Network},
        ClassifyCase{"a conexão foi fechada sem motivo", FailureCategory::Network},
        ClassifyCase{"", FailureCategory::Network}, ClassifyCase{"40 2", FailureCategory::Network},
        ClassifyCase{std::string("\xff\xfe 4\x80"
                                 "29"),
                     FailureCategory::Network},
        ClassifyCase{std::string("\xff\xfe 429 \xc3"), FailureCategory::RateLimited}),
    [](const auto& param_info) { return test::case_name(param_info.param.text, param_info.index); });

// A plain TEST, so it runs as ClassifyFailureTest while the table runs as
// Keywords/ClassifyFailureTest; a filter for ClassifyFailureTest.* leaves the table out.
TEST(ClassifyFailureTest, OpenFailureTextsWithoutKeywordsAreNetwork) {
    EXPECT_EQ(classify_failure(EngineError::timed_out().display()), FailureCategory::Network);
    // The word "refused" in a connection error must not count as Refused.
    EXPECT_EQ(classify_failure(EngineError::connect_failed("connection refused").display()),
              FailureCategory::Network);
    // The variable's name contains API_KEY, and with "inválida" after it the text comes close to
    // API_KEY_INVALID. The space and the á keep it from matching, so missing configuration is not
    // taken for a key the service turned down.
    EXPECT_EQ(classify_failure(EngineError::missing_config("OPENAI_API_KEY inválida").display()),
              FailureCategory::Network);
}

// One line for each category used in these tests; a new category needs its label added here.
TEST(FailureCategoryTest, Labels) {
    EXPECT_EQ(label(FailureCategory::NoCredit), "sem crédito");
    EXPECT_EQ(label(FailureCategory::InvalidKey), "chave inválida");
    EXPECT_EQ(label(FailureCategory::RateLimited), "limite de uso");
    EXPECT_EQ(label(FailureCategory::Refused), "pedido recusado");
    EXPECT_EQ(label(FailureCategory::Network), "falha de rede");
}

}  // namespace
}  // namespace vesk::engines
