/*
 * Checks how a list of engine names becomes one engine or a router over several. The first fixture
 * replaces the factories with scripted engines and the clock with a counter, so the tests can fail
 * a chosen engine and move time by hand. The second uses the real factories and drives them
 * through environment variables and keys set during the run, covering missing keys, moved service
 * origins and trimming. Errors are compared as whole texts where possible, because they tell the
 * user which variable to set.
 */
#include "app/engine_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/keys/key_source.h"
#include "common/env.h"
#include "engines/openai/openai_engine.h"
#include "engines/router/engine_router.h"
#include "support/case_name.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using engines::EngineRouter;
using Names = std::vector<std::string>;

// Holds the injected factories, clock and log. A test may change failing_ or seconds_ at any time,
// because the lambdas read them through this when they are called and not when they are made.
class EngineBuilderTest : public ::testing::Test {
  protected:
    EngineBuilderTest() {
        for (const char* name : {"openai", "gemini", "echo"}) {
            deps_.factories[name] = [this, n = std::string(name)]() -> EngineBuild {
                // Tested at each call, so a test can let an engine build first and fail later.
                // Only one engine can be failing at a time.
                if (failing_ == n) {
                    return std::unexpected(n + " não construído");
                }
                return std::make_shared<test::ScriptedEngine>(n);
            };
        }
        // The router's time is kStart plus the seconds a test has set, so cooldowns can be checked
        // exactly and without waiting. The second function gives a constant.
        deps_.clock = engines::RouterClock{[this] { return kStart + std::chrono::seconds(seconds_.load()); },
                                           [] { return std::uint32_t{12}; }};
    }

    // The strategy defaults to "ordered", which keeps the queue in the order of the names, so
    // tests that don't mention a strategy can predict the router's name.
    EngineBuild build(const Names& names, std::string_view strategy = "ordered") {
        return build_engine_queue(names, strategy, *log_, deps_);
    }

    // The messages written to the log, without their time stamps.
    Names log_lines() const {
        return vesk::test::log_lines(dir_ / "falandro.log");
    }

    // The caller must have checked that the build succeeded, and must keep it alive while using
    // the reference, since the router belongs to it. It throws because GoogleTest's ASSERT macros
    // work only in functions returning void; the exception is reported as a failed test.
    static const EngineRouter& as_router(const EngineBuild& built) {
        const auto* router = dynamic_cast<const EngineRouter*>(built->get());
        if (router == nullptr) {
            throw std::runtime_error("not a router: " + (*built)->name());
        }
        return *router;
    }

    // Starts well away from the clock's zero, so a time computed from zero by mistake would not
    // equal the expected one.
    static constexpr std::chrono::steady_clock::time_point kStart =
        std::chrono::steady_clock::time_point{} + 5h;
    test::TempDir dir_;
    AppLogPtr log_ = AppLog::open(dir_ / "falandro.log");
    EngineBuilderDeps deps_;
    // The name of the engine whose factory must fail; empty means that all three build.
    std::string failing_;
    std::atomic<std::int64_t> seconds_{0};
};

TEST_F(EngineBuilderTest, SingleNameIsTrimmedAndLowerCasedAndGivesTheEngineItself) {
    const auto built = build({"OpenAI "});
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)->name(), "openai");
    // With one name there is nothing to switch to, so the engine comes back unwrapped.
    EXPECT_EQ(dynamic_cast<const EngineRouter*>(built->get()), nullptr);
}

// The failure of a lone engine is already the result, so logging it as well would report it twice.
// The error shows the cleaned name: "  DeepL" appears as "deepl".
TEST_F(EngineBuilderTest, SingleFailingNameIsTheResultWithoutWarning) {
    EXPECT_EQ(build({"  DeepL"}).error(), "motor desconhecido: \"deepl\"");
    failing_ = "gemini";
    EXPECT_EQ(build({"gemini"}).error(), "gemini não construído");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(EngineBuilderTest, FailingNamesAreLoggedAndLeftOutOfTheQueue) {
    // Both unknown: a warning each, the result is the second one's failure.
    EXPECT_EQ(build({"Foo", " bar "}).error(), "motor desconhecido: \"bar\"");
    // The warning quotes the name as the user typed it, spaces included, while the reason after it
    // has the trimmed, lower-case form that was looked up.
    EXPECT_EQ(log_lines(), (Names{"aviso: motor \"Foo\" fora da fila: motor desconhecido: \"foo\"",
                                  "aviso: motor \" bar \" fora da fila: motor desconhecido: \"bar\""}));

    // One of two left: that engine alone, no router.
    failing_ = "openai";
    const auto single = build({"openai", "echo"});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ((*single)->name(), "echo");
    EXPECT_EQ(log_lines().back(), "aviso: motor \"openai\" fora da fila: openai não construído");

    // failing_ is still "openai", so two of the four names drop out, one unknown and one failing.
    // The remaining two keep their order in the router.
    const auto router = build({"gemini", "nope", "openai", "echo"});
    ASSERT_TRUE(router.has_value());
    EXPECT_EQ((*router)->name(), "router(gemini→echo)");
}

// With no name there is no failure to pass on, so the error text is empty. A caller has to test
// for the missing value and not for a non-empty text.
TEST_F(EngineBuilderTest, EmptyListFailsWithEmptyText) {
    const auto built = build({});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "");
}

// The prices are matched to each engine by name and not by place: gemini and openai keep their own
// at positions 0 and 2, while echo between them has none.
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
    // Set after the router was built, which proves that it reads the clock when the failure is
    // recorded. The cooldown then ends at 100 + 1800 = 1900 seconds after kStart.
    seconds_ = 100;
    router.record_failure(0, engines::FailureCategory::NoCredit);
    EXPECT_EQ(router.health(0).cooldown_end, kStart + 100s + 1800s);
    // The engine in cooldown moves behind the healthy one but stays in the order, so it can still
    // be tried as a last resort.
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{1, 0}));
}

// A spelling of the strategy and the positions in which the queue's engines must be tried.
struct StrategyCase {
    const char* name;
    std::string strategy;
    std::vector<std::size_t> order;  // for the queue gemini, openai, echo
};

// Takes the scripted factories and the log from the first fixture and adds the table's parameter.
class EngineStrategyTest : public EngineBuilderTest, public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(EngineStrategyTest, OrdersByStrategy) {
    const auto built = build({"gemini", "openai", "echo"}, GetParam().strategy);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(as_router(built).open_order(), GetParam().order) << GetParam().strategy;
}

// By price, openai at 0.034 comes before gemini at 0.0368, and echo, which has no price, goes
// last: positions 1, 0, 2. Case and outer spaces don't matter, but the word must match in full:
// "cheap" is unknown and leaves the queue as written.
INSTANTIATE_TEST_SUITE_P(Spellings, EngineStrategyTest,
                         ::testing::Values(StrategyCase{"CheapestWithASpace", " Cheapest", {1, 0, 2}},
                                           StrategyCase{"Barato", "barato", {1, 0, 2}},
                                           StrategyCase{"MaisBaratoInCapitals", "MAIS-BARATO ", {1, 0, 2}},
                                           StrategyCase{"Ordered", "ordered", {0, 1, 2}},
                                           StrategyCase{"EmptyIsOrdered", "", {0, 1, 2}},
                                           StrategyCase{"UnknownWordIsOrdered", "cheap", {0, 1, 2}}),
                         vesk::test::name_field);

// The engines of this build, with their real key checks.
class DefaultFactoriesTest : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a key or origin left behind would change
    // the tests that run afterwards. A test adding another variable must add it to this list.
    void TearDown() override {
        for (const char* name :
             {"OPENAI_API_KEY", "GEMINI_API_KEY", "VESK_OPENAI_BASE", "VESK_GEMINI_BASE"}) {
            env::unset(name);
        }
    }
    // No dependencies are passed, so the builder uses its own factories, the ones that read the
    // keys.
    EngineBuild build(const Names& names) { return build_engine_queue(names, "ordered", *log_); }

    AppLogPtr log_ = AppLog::null();
};

TEST_F(DefaultFactoriesTest, EchoNeedsNoKey) {
    const auto built = build({"echo"});
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->name(), "echo");
}

TEST_F(DefaultFactoriesTest, MissingEmptyOrInvalidKeyNamesTheVariable) {
    // The machine running the tests may have real keys set, so they are cleared before their
    // absence is checked.
    env::unset("OPENAI_API_KEY");
    env::unset("GEMINI_API_KEY");
    EXPECT_EQ(build({"openai"}).error(),
              "configuração ausente: OPENAI_API_KEY. Defina OPENAI_API_KEY no ambiente ou no .env");
    EXPECT_EQ(build({"Gemini"}).error(),
              "configuração ausente: GEMINI_API_KEY. Defina GEMINI_API_KEY no ambiente ou no .env");
    // A variable that is set but empty counts as missing and gives the same text, since the remedy
    // is the same.
    env::set("OPENAI_API_KEY", "");
    EXPECT_EQ(build({"openai"}).error(),
              "configuração ausente: OPENAI_API_KEY. Defina OPENAI_API_KEY no ambiente ou no .env");
#if !defined(_WIN32)
    // Windows' environment is UTF-16: a value that is not UTF-8 cannot reach it.
    env::set("GEMINI_API_KEY", "abc\xff");
    EXPECT_EQ(build({"gemini"}).error(),
              "configuração ausente: GEMINI_API_KEY. Defina GEMINI_API_KEY no ambiente ou no .env");
#endif
}

TEST_F(DefaultFactoriesTest, ServiceWithKeyBuildsTheRealEngine) {
    env::set("OPENAI_API_KEY", "sk-test-0123456789");
    env::set("GEMINI_API_KEY", "AIza-test-0123456789");
    const auto openai = build({"openai"});
    ASSERT_TRUE(openai.has_value()) << openai.error();
    // The cast proves the type: comparing names would not be enough, as a scripted engine can
    // carry the same one. It also gives access to the settings checked below.
    const auto* engine = dynamic_cast<const engines::OpenAiEngine*>(openai->get());
    ASSERT_NE(engine, nullptr) << (*openai)->name();
    // With VESK_OPENAI_BASE unset, the address is the public service's.
    EXPECT_EQ(engine->settings().url,
              "wss://api.openai.com/v1/realtime/translations?model=gpt-realtime-translate");
    EXPECT_EQ(engine->settings().api_key, "sk-test-0123456789");
    const auto gemini = build({"gemini"});
    ASSERT_TRUE(gemini.has_value()) << gemini.error();
    EXPECT_EQ((*gemini)->name(), "gemini");
    const auto queue = build({"openai", "gemini", "echo"});
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ((*queue)->name(), "router(openai→gemini→echo)");
}

TEST_F(DefaultFactoriesTest, KeysSetOrClearedDuringTheRunWinOverTheEnvironment) {
    env::unset("OPENAI_API_KEY");
    env::set("GEMINI_API_KEY", "AIza-do-ambiente");
    // The two overrides run in opposite directions: one gives a key that the environment lacks,
    // the other hides a key that it has. The removed key must read as missing and not fall back to
    // the environment.
    key_source::set("OPENAI_API_KEY", "sk-da-tela");
    key_source::remove("GEMINI_API_KEY");
    const auto openai = build({"openai"});
    ASSERT_TRUE(openai.has_value()) << openai.error();
    EXPECT_EQ(dynamic_cast<const engines::OpenAiEngine*>(openai->get())->settings().api_key, "sk-da-tela");
    EXPECT_EQ(build({"gemini"}).error(),
              "configuração ausente: GEMINI_API_KEY. Defina GEMINI_API_KEY no ambiente ou no .env");
    // Drops both overrides, so the Gemini key from the environment counts again. They live outside
    // the fixture and TearDown does not touch them, so a test that sets one has to reset it.
    key_source::reset();
    EXPECT_TRUE(build({"gemini"}).has_value());
}

// An engine with the two variables that configure it, its key and its origin.
struct OriginCase {
    const char* key_variable;
    const char* base_variable;
    const char* engine;
};

// Runs the same origin checks for each service and inherits the cleanup of its variables.
class ApiOriginFactoriesTest : public DefaultFactoriesTest,
                               public ::testing::WithParamInterface<OriginCase> {};

// A key must never go out in the clear: a plain-http origin off this machine leaves the engine unbuilt, and
// the text says which variable to fix.
TEST_P(ApiOriginFactoriesTest, PlainOriginOffThisMachineIsRefusedNamingTheVariable) {
    const auto& c = GetParam();
    // With a valid key in place, the origin is the one thing left to refuse, so the error cannot
    // be the one about a missing key.
    env::set(c.key_variable, "sk-test-0123456789");
    env::set(c.base_variable, "http://api.example.com");
    const auto refused = build({c.engine});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(
        refused.error().starts_with(std::string("configuração ausente: ") + c.base_variable + " inválida: "))
        << refused.error();
    EXPECT_TRUE(
        refused.error().ends_with(std::string("Defina ") + c.base_variable + " no ambiente ou no .env"))
        << refused.error();
    // The error must not reveal the key. The search leaves out the "sk-" start, so a text that
    // showed just the rest would fail as well.
    EXPECT_EQ(refused.error().find("test-0123456789"), std::string::npos) << refused.error();

    // Plain http is accepted on the loopback address, because the key does not leave the machine.
    // The slash at the end must not matter.
    env::set(c.base_variable, "http://127.0.0.1:8080/");
    const auto local = build({c.engine});
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_EQ((*local)->name(), c.engine);
}

INSTANTIATE_TEST_SUITE_P(Engines, ApiOriginFactoriesTest,
                         ::testing::Values(OriginCase{"OPENAI_API_KEY", "VESK_OPENAI_BASE", "openai"},
                                           OriginCase{"GEMINI_API_KEY", "VESK_GEMINI_BASE", "gemini"}),
                         [](const auto& param_info) {
                             // Names each case after its engine, so a failure in the report shows
                             // which service it concerns.
                             return vesk::test::case_name(param_info.param.engine, param_info.index);
                         });

// Keys then travel somewhere other than the public service: the log says so once per configured engine.
TEST_F(DefaultFactoriesTest, MovedOriginsOfConfiguredEnginesAreNotedOnce) {
    // With no origin variable set, the public services are used and there is nothing to say.
    EXPECT_TRUE(service_origin_notes({"openai", "gemini"}).empty());
    env::set("VESK_OPENAI_BASE", " http://127.0.0.1:8080 ");
    env::set("VESK_GEMINI_BASE", "https://[::1]:9443");
    // The names are compared in lower case and a repeated engine gives one line. Gemini's origin
    // has moved as well, but it isn't in this list and so goes unmentioned. The address is shown
    // without the spaces around it.
    EXPECT_EQ(service_origin_notes({"OpenAI", "echo", "openai"}),
              std::vector<std::string>{
                  "aviso: motor openai usa a origem http://127.0.0.1:8080 (VESK_OPENAI_BASE)"});
    // The notes come with openai first although the list starts with gemini, so their order does
    // not follow the queue.
    EXPECT_EQ(
        service_origin_notes({"gemini", "openai"}),
        (std::vector<std::string>{"aviso: motor openai usa a origem http://127.0.0.1:8080 (VESK_OPENAI_BASE)",
                                  "aviso: motor gemini usa a origem https://[::1]:9443 (VESK_GEMINI_BASE)"}));
    EXPECT_TRUE(service_origin_notes({"echo"}).empty());
}

// A pasted key with a space or line end around it: that space would travel in the header, and a peer
// echoing "key " would escape masking.
TEST_F(DefaultFactoriesTest, KeysAreTrimmedWhenRead) {
    env::set("OPENAI_API_KEY", "  sk-test-0123456789 \r\n");
    const auto openai = build({"openai"});
    ASSERT_TRUE(openai.has_value()) << openai.error();
    EXPECT_EQ(dynamic_cast<const engines::OpenAiEngine&>(**openai).settings().api_key, "sk-test-0123456789");
    // A value made only of blanks is empty once trimmed, and so it ends as a missing key.
    env::set("GEMINI_API_KEY", " \t ");
    EXPECT_EQ(build({"gemini"}).error(),
              "configuração ausente: GEMINI_API_KEY. Defina GEMINI_API_KEY no ambiente ou no .env");
}

}  // namespace
}  // namespace vesk::app
