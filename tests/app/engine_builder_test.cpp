#include "app/engine_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.h"
#include "engines/router/engine_router.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using engines::EngineRouter;
using Names = std::vector<std::string>;

class EngineBuilderTest : public ::testing::Test {
  protected:
    EngineBuilderTest() {
        for (const char* name : {"openai", "gemini", "echo"}) {
            deps_.factories[name] = [this, n = std::string(name)]() -> EngineBuild {
                if (failing_ == n) {
                    return std::unexpected(n + " não construído");
                }
                return std::make_shared<test::ScriptedEngine>(n);
            };
        }
        deps_.clock = engines::RouterClock{[this] { return kStart + std::chrono::seconds(seconds_.load()); },
                                           [] { return std::uint32_t{12}; }};
    }

    EngineBuild build(const Names& names, std::string_view strategy = "ordered") {
        return build_engine_queue(names, strategy, *log_, deps_);
    }

    // The messages written to the log, without their time stamps.
    Names log_lines() const {
        Names lines;
        std::istringstream in(test::read_text(dir_ / "falandro.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line.substr(line.find("] ") + 2));
        }
        return lines;
    }

    static const EngineRouter& as_router(const EngineBuild& built) {
        const auto* router = dynamic_cast<const EngineRouter*>(built->get());
        if (router == nullptr) {
            throw std::runtime_error("not a router: " + (*built)->name());
        }
        return *router;
    }

    static constexpr std::chrono::steady_clock::time_point kStart =
        std::chrono::steady_clock::time_point{} + 5h;
    test::TempDir dir_;
    AppLogPtr log_ = AppLog::open(dir_ / "falandro.log");
    EngineBuilderDeps deps_;
    std::string failing_;
    std::atomic<std::int64_t> seconds_{0};
};

TEST_F(EngineBuilderTest, SingleNameIsTrimmedAndLowerCasedAndGivesTheEngineItself) {
    const auto built = build({"OpenAI "});
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)->name(), "openai");
    EXPECT_EQ(dynamic_cast<const EngineRouter*>(built->get()), nullptr);
}

TEST_F(EngineBuilderTest, SingleFailingNameIsTheResultWithoutWarning) {
    EXPECT_EQ(build({"  DeepL"}).error(), "motor desconhecido: \"deepl\"");
    failing_ = "gemini";
    EXPECT_EQ(build({"gemini"}).error(), "gemini não construído");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(EngineBuilderTest, FailingNamesAreLoggedAndLeftOutOfTheQueue) {
    // Both unknown: a warning each, the result is the second one's failure.
    EXPECT_EQ(build({"Foo", " bar "}).error(), "motor desconhecido: \"bar\"");
    EXPECT_EQ(log_lines(), (Names{"aviso: motor \"Foo\" fora da fila: motor desconhecido: \"foo\"",
                                  "aviso: motor \" bar \" fora da fila: motor desconhecido: \"bar\""}));

    // One of two left: that engine alone, no router.
    failing_ = "openai";
    const auto single = build({"openai", "echo"});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ((*single)->name(), "echo");
    EXPECT_EQ(log_lines().back(), "aviso: motor \"openai\" fora da fila: openai não construído");

    const auto router = build({"gemini", "nope", "openai", "echo"});
    ASSERT_TRUE(router.has_value());
    EXPECT_EQ((*router)->name(), "router(gemini→echo)");
}

TEST_F(EngineBuilderTest, EmptyListFailsWithEmptyText) {
    const auto built = build({});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "");
}

TEST_F(EngineBuilderTest, RouterEntriesCarryTheServicePrices) {
    const auto built = build({"gemini", "echo", "openai"});
    ASSERT_TRUE(built.has_value());
    const auto& router = as_router(built);
    EXPECT_EQ(router.name(), "router(gemini→echo→openai)");
    ASSERT_EQ(router.entries().size(), 3u);
    ASSERT_TRUE(router.entries()[0].price.has_value());
    EXPECT_DOUBLE_EQ(router.entries()[0].price->default_price_usd, 0.0368);
    EXPECT_TRUE(router.entries()[0].price->windows.empty());
    EXPECT_FALSE(router.entries()[1].price.has_value());
    ASSERT_TRUE(router.entries()[2].price.has_value());
    EXPECT_DOUBLE_EQ(router.entries()[2].price->default_price_usd, 0.034);
}

TEST_F(EngineBuilderTest, RouterUsesTheInjectedClock) {
    const auto built = build({"gemini", "openai"});
    const auto& router = as_router(built);
    seconds_ = 100;
    router.record_failure(0, engines::FailureCategory::NoCredit);
    EXPECT_EQ(router.health(0).cooldown_end, kStart + 100s + 1800s);
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{1, 0}));
}

struct StrategyCase {
    std::string strategy;
    std::vector<std::size_t> order;  // for the queue gemini, openai, echo
};

class EngineStrategyTest : public EngineBuilderTest, public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(EngineStrategyTest, OrdersByStrategy) {
    const auto built = build({"gemini", "openai", "echo"}, GetParam().strategy);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(as_router(built).open_order(), GetParam().order) << GetParam().strategy;
}

INSTANTIATE_TEST_SUITE_P(Spellings, EngineStrategyTest,
                         ::testing::Values(StrategyCase{" Cheapest", {1, 0, 2}},
                                           StrategyCase{"barato", {1, 0, 2}},
                                           StrategyCase{"MAIS-BARATO ", {1, 0, 2}},
                                           StrategyCase{"ordered", {0, 1, 2}}, StrategyCase{"", {0, 1, 2}},
                                           StrategyCase{"cheap", {0, 1, 2}}));

// The engines of this build, with their real key checks.
class DefaultFactoriesTest : public ::testing::Test {
  protected:
    void TearDown() override {
        env::unset("OPENAI_API_KEY");
        env::unset("GEMINI_API_KEY");
    }
    EngineBuild build(const Names& names) { return build_engine_queue(names, "ordered", *log_); }

    AppLogPtr log_ = AppLog::null();
};

TEST_F(DefaultFactoriesTest, EchoNeedsNoKey) {
    const auto built = build({"echo"});
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->name(), "echo");
}

TEST_F(DefaultFactoriesTest, MissingEmptyOrInvalidKeyNamesTheVariable) {
    env::unset("OPENAI_API_KEY");
    env::unset("GEMINI_API_KEY");
    EXPECT_EQ(build({"openai"}).error(),
              "configuração ausente: OPENAI_API_KEY. Defina OPENAI_API_KEY no ambiente ou no .env");
    EXPECT_EQ(build({"Gemini"}).error(),
              "configuração ausente: GEMINI_API_KEY. Defina GEMINI_API_KEY no ambiente ou no .env");
    env::set("OPENAI_API_KEY", "");
    EXPECT_EQ(build({"openai"}).error(),
              "configuração ausente: OPENAI_API_KEY. Defina OPENAI_API_KEY no ambiente ou no .env");
    env::set("GEMINI_API_KEY", "abc\xff");
    EXPECT_EQ(build({"gemini"}).error(),
              "configuração ausente: GEMINI_API_KEY. Defina GEMINI_API_KEY no ambiente ou no .env");
}

// Until the service engines are part of the build, a present key must not give a pretend engine.
TEST_F(DefaultFactoriesTest, ServiceWithKeyIsNeverFaked) {
    env::set("OPENAI_API_KEY", "sk-test-0123456789");
    env::set("GEMINI_API_KEY", "AIza-test-0123456789");
    for (const char* name : {"openai", "gemini"}) {
        const auto built = build({name});
        if (built) {
            EXPECT_EQ((*built)->name(), name);
        } else {
            EXPECT_NE(built.error().find(name), std::string::npos) << built.error();
            EXPECT_EQ(built.error().find("test-0123456789"), std::string::npos) << built.error();
        }
    }
    // With echo beside them, the queue still builds.
    const auto queue = build({"openai", "gemini", "echo"});
    ASSERT_TRUE(queue.has_value());
}

}  // namespace
}  // namespace vesk::app
