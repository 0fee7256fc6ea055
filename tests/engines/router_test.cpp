/*
 * Drives an engine router with scripted engines and a clock moved by hand. An open goes through
 * the entries in the order open_order gives, ready ones before cooling ones, until one opens.
 * Failures on the way, and errors inside a session, feed that entry's health, which shapes the
 * next order. The caller gets the audio and event ends of a session, with a Notice first when the
 * engine changed or another one failed before it. A typical test opens, compares events, engines
 * tried and health, then moves the clock and opens again.
 */
#include "engines/router/engine_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/runtime.h"
#include "support/scripted_engine.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;
using test::OpenLog;
using test::ScriptedEngine;
using Open = ScriptedEngine::Open;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand; read from any thread.
class ManualClock {
  public:
    // Both functions hold the shared state and not this object, so a router may keep them beyond
    // its lifetime, and a later advance() or set_hour() is seen by a router that already has its
    // clock.
    RouterClock router_clock() const {
        auto state = state_;
        return RouterClock{[state] { return kStart + std::chrono::milliseconds(state->offset_ms.load()); },
                           [state] { return state->hour.load(); }};
    }
    Clock::time_point now() const { return kStart + std::chrono::milliseconds(state_->offset_ms.load()); }
    // Atomic because two sessions may advance the clock at once. It moves only the instant; the
    // UTC hour stays until set_hour().
    void advance(std::chrono::milliseconds by) { state_->offset_ms.fetch_add(by.count()); }
    void set_hour(std::uint32_t hour) { state_->hour.store(hour); }

  private:
    static constexpr Clock::time_point kStart = Clock::time_point{} + 1000h;
    struct State {
        std::atomic<std::int64_t> offset_ms{0};
        std::atomic<std::uint32_t> hour{12};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What one open through the router gave: the error text, or every event of the session (the input is
// dropped at once so scripted sessions close).
struct Outcome {
    std::string error;
    std::vector<EngineEvent> events;

    bool opened() const { return error.empty(); }
    std::vector<std::string> described() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(describe(e));
        }
        return out;
    }
};

class EngineRouterTest : public ::testing::Test {
  protected:
    // The script is used one step per open; when it runs out, every further open gets then, which
    // by default opens normally. All engines made here write to the one log_, so the order across
    // engines can be checked.
    std::shared_ptr<ScriptedEngine> engine(std::string name, std::vector<Open> script = {},
                                           Open then = Open{}) {
        return std::make_shared<ScriptedEngine>(std::move(name), std::move(script), std::move(then), log_);
    }

    Outcome open(const EngineRouter& router, std::size_t chunks = 0) {
        auto body = [&]() -> asio::awaitable<Outcome> {
            Outcome outcome;
            auto opened = co_await router.open("en-US");
            if (!opened) {
                outcome.error = opened.error().display();
                co_return outcome;
            }
            for (std::size_t i = 0; i < chunks; ++i) {
                EXPECT_EQ(opened->audio.try_send(AudioChunk(960)), SendResult::Sent);
            }
            opened->audio.reset();
            // Reads to the end, so an error inside the session has passed through the router
            // before the test looks at its health.
            while (auto event = co_await opened->events.receive()) {
                outcome.events.push_back(std::move(*event));
            }
            co_return outcome;
        };
        return runtime_.start(body()).get();
    }

    // Clears the log as it reads, so each call lists only the opens since the previous call.
    std::vector<std::string> tried() {
        auto names = log_->names();
        log_->clear();
        return names;
    }

    Runtime runtime_{2};
    ManualClock clock_;
    std::shared_ptr<OpenLog> log_ = std::make_shared<OpenLog>();
};

using Names = std::vector<std::string>;

TEST_F(EngineRouterTest, NameJoinsTheEnginesNames) {
    EngineRouter router(
        {{PriceTable{0.0368, {}}, engine("gemini")}, {PriceTable{0.034, {}}, engine("openai")}},
        RouterStrategy::Ordered);
    EXPECT_EQ(router.name(), "router(gemini→openai)");
}

// Gemini runs out of credit: openai takes over with a notice saying why, keeps the sessions quietly while
// gemini cools down, and gemini is back first once the 30 minutes are over.
TEST_F(EngineRouterTest, OutOfCreditFailsOverAndComesBackAfterTheCooldown) {
    // The script has one step, so gemini refuses once and opens normally from then on. The router
    // takes this error text as lack of credit.
    auto gemini =
        engine("gemini", {Open::failing(EngineError::rejected("{\"code\":\"insufficient_quota\"}"))});
    auto openai = engine("openai");
    EngineRouter router({{PriceTable{0.0368, {}}, gemini}, {PriceTable{0.034, {}}, openai}},
                        RouterStrategy::Ordered, clock_.router_clock());

    auto first = open(router, 3);
    EXPECT_EQ(tried(), (Names{"gemini", "openai"}));
    EXPECT_EQ(first.described(), (Names{"Notice(motor em uso: openai (gemini: sem crédito))", "Closed"}));
    EXPECT_EQ(openai->chunks_received(), 3u);  // the caller's audio reaches the chosen engine
    EXPECT_EQ(router.health(0).cooldown_end, clock_.now() + 30min);
    EXPECT_EQ(router.most_recent(), 1u);

    // One second before the end gemini is still passed over. There is no Notice because openai was
    // already in use and nothing failed in this open.
    clock_.advance(29min + 59s);
    auto second = open(router);
    EXPECT_EQ(tried(), (Names{"openai"}));
    EXPECT_EQ(second.described(), (Names{"Closed"}));

    clock_.advance(1s);  // exactly the end of the cooldown
    auto third = open(router);
    EXPECT_EQ(tried(), (Names{"gemini"}));
    // A change of engine gives a Notice, but without a reason in brackets, as no engine failed in
    // this open.
    EXPECT_EQ(third.described(), (Names{"Notice(motor em uso: gemini)", "Closed"}));
    EXPECT_EQ(router.health(0), EngineHealth{});
    EXPECT_EQ(router.most_recent(), 0u);
}

TEST_F(EngineRouterTest, RateLimitStreakGrowsAcrossOpensAndResetsOnSuccess) {
    const auto limited = Open::failing(EngineError::rejected("429 Too Many Requests"));
    auto gemini = engine("gemini", std::vector<Open>(5, limited));
    auto openai = engine("openai");
    EngineRouter router({{std::nullopt, gemini}, {std::nullopt, openai}}, RouterStrategy::Ordered,
                        clock_.router_clock());

    std::chrono::seconds cooldown{2};
    for (int i = 0; i < 5; ++i) {
        const auto outcome = open(router);
        ASSERT_TRUE(outcome.opened());
        EXPECT_EQ(outcome.described().front(), "Notice(motor em uso: openai (gemini: limite de uso))");
        EXPECT_EQ(router.health(0).cooldown_end, clock_.now() + cooldown) << "failure " << i + 1;
        // Moves exactly to the end of the cooldown, so gemini is first again and fails again. The
        // streak survives the end of a cooldown: the waits are 2, 4, 8, 16 and 32 s.
        clock_.advance(cooldown);
        cooldown *= 2;
    }
    EXPECT_EQ(router.health(0).rate_limit_streak, 5u);
    EXPECT_EQ(tried().size(), 10u);

    // The cooldown of the fifth failure (32 s) is over: gemini opens and is healthy again.
    const auto back = open(router);
    EXPECT_EQ(tried(), (Names{"gemini"}));
    EXPECT_EQ(back.described().front(), "Notice(motor em uso: gemini)");
    // The successful open cleared the streak, so one more failure starts at 2 s and not at 64.
    router.record_failure(0, FailureCategory::RateLimited);
    EXPECT_EQ(router.health(0).cooldown_end, clock_.now() + 2s);
}

// Network failures and refusals do not cool an engine down: it is tried first again next time.
TEST_F(EngineRouterTest, NetworkAndRefusedFailuresLeaveNoCooldown) {
    // In order: a 503 and a timeout both count as network failures, the unsupported language as a
    // refusal.
    auto gemini =
        engine("gemini", {Open::failing(EngineError::rejected("upgrade refused: 503 Service Unavailable")),
                          Open::failing(EngineError::timed_out()),
                          Open::failing(EngineError::rejected("unsupported language"))});
    auto openai = engine("openai");
    EngineRouter router({{std::nullopt, gemini}, {std::nullopt, openai}}, RouterStrategy::Ordered,
                        clock_.router_clock());

    EXPECT_EQ(open(router).described().front(), "Notice(motor em uso: openai (gemini: falha de rede))");
    EXPECT_EQ(router.health(0), EngineHealth{});
    // Same engine as before, but something failed on the way: still a notice.
    EXPECT_EQ(open(router).described().front(), "Notice(motor em uso: openai (gemini: falha de rede))");
    EXPECT_EQ(open(router).described().front(), "Notice(motor em uso: openai (gemini: pedido recusado))");
    EXPECT_EQ(tried(), (Names{"gemini", "openai", "gemini", "openai", "gemini", "openai"}));
    EXPECT_EQ(router.health(0), EngineHealth{});
}

TEST_F(EngineRouterTest, EveryEntryFailingGivesTheLastError) {
    // The scripts are empty, so every open of these two engines fails in the same way.
    auto gemini = engine("gemini", {}, Open::failing(EngineError::rejected("401 Unauthorized")));
    auto openai = engine("openai", {}, Open::failing(EngineError::timed_out()));
    EngineRouter router({{std::nullopt, gemini}, {std::nullopt, openai}}, RouterStrategy::Ordered,
                        clock_.router_clock());
    EXPECT_EQ(open(router).error, "o motor não respondeu a tempo");
    EXPECT_EQ(router.most_recent(), std::nullopt);
    // gemini is cooling (bad key), openai timed out (no cooldown): openai goes first now.
    EXPECT_EQ(open(router).error, "o motor recusou a sessão: 401 Unauthorized");
    EXPECT_EQ(tried(), (Names{"gemini", "openai", "openai", "gemini"}));
}

TEST_F(EngineRouterTest, NoEntriesIsMissingConfig) {
    // An empty list is accepted at construction and reported only by open.
    EngineRouter router({}, RouterStrategy::Cheapest, clock_.router_clock());
    EXPECT_EQ(open(router).error, "configuração ausente: nenhum motor configurado");
    EXPECT_EQ(router.name(), "router()");
}

TEST_F(EngineRouterTest, WithEveryEntryCoolingTheSoonestEndGoesFirst) {
    EngineRouter router({{std::nullopt, engine("a")},
                         {std::nullopt, engine("b")},
                         {std::nullopt, engine("c")},
                         {std::nullopt, engine("d")}},
                        RouterStrategy::Ordered, clock_.router_clock());
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{0, 1, 2, 3}));
    router.record_failure(0, FailureCategory::NoCredit);     // 1800 s
    router.record_failure(1, FailureCategory::InvalidKey);   // 600 s
    router.record_failure(2, FailureCategory::RateLimited);  // 2 s
    // Ready d comes first, then the cooling ones by time left: 2 s, 600 s, 1800 s. Cooling entries
    // go to the back but are not left out.
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{3, 2, 1, 0}));
    router.record_failure(3, FailureCategory::InvalidKey);  // 600 s, but later than b's
    clock_.advance(1s);
    // The clock did not move between the two InvalidKey failures, so b and d end at the same
    // instant and the configured order places 1 before 3.
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{2, 1, 3, 0}));
    clock_.advance(1s);
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{2, 1, 3, 0}));  // c is ready again, first anyway

    auto outcome = open(router);
    EXPECT_EQ(tried(), (Names{"c"}));
    EXPECT_EQ(router.health(2), EngineHealth{});
}

TEST_F(EngineRouterTest, CheapestOrdersByPriceAtTheCurrentHour) {
    // gemini is cheaper at night (22:00 to 06:00 UTC); echo has no price.
    const PriceTable gemini_price{0.0368, {{0.01, 22, 6}}};
    const PriceTable openai_price{0.034, {}};
    EngineRouter cheapest(
        {{std::nullopt, engine("echo")}, {gemini_price, engine("gemini")}, {openai_price, engine("openai")}},
        RouterStrategy::Cheapest, clock_.router_clock());
    EngineRouter ordered(
        {{std::nullopt, engine("echo")}, {gemini_price, engine("gemini")}, {openai_price, engine("openai")}},
        RouterStrategy::Ordered, clock_.router_clock());

    clock_.set_hour(12);
    // At 12 gemini costs its default 0.0368, above openai's 0.034; at 23 its window makes it 0.01,
    // and hour 6 is outside the window again. echo, without a price, comes after both.
    EXPECT_EQ(cheapest.open_order(), (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(ordered.open_order(), (std::vector<std::size_t>{0, 1, 2}));
    clock_.set_hour(23);
    EXPECT_EQ(cheapest.open_order(), (std::vector<std::size_t>{1, 2, 0}));
    clock_.set_hour(6);
    EXPECT_EQ(cheapest.open_order(), (std::vector<std::size_t>{2, 1, 0}));

    // Cooling still comes after ready, whatever the price.
    clock_.set_hour(12);
    cheapest.record_failure(2, FailureCategory::NoCredit);
    // openai is the cheapest at this hour, yet cooling puts it behind even the unpriced echo.
    EXPECT_EQ(cheapest.open_order(), (std::vector<std::size_t>{1, 0, 2}));
}

// Prices compare by IEEE total order: -0 before +0, NaN after every number but before unpriced entries;
// equal prices keep the configured order.
TEST_F(EngineRouterTest, CheapestUsesTotalOrderAndKeepsTiesInConfiguredOrder) {
    // An ordinary less-than cannot place these values: it finds NaN neither below nor above
    // anything and takes -0 and +0 as equal, which would leave minus-zero after zero, as
    // configured.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EngineRouter router({{std::nullopt, engine("none")},
                         {PriceTable{nan, {}}, engine("nan")},
                         {PriceTable{0.0, {}}, engine("zero")},
                         {PriceTable{0.02, {}}, engine("tie1")},
                         {PriceTable{-0.0, {}}, engine("minus-zero")},
                         {PriceTable{0.02, {}}, engine("tie2")},
                         {PriceTable{std::numeric_limits<double>::infinity(), {}}, engine("inf")}},
                        RouterStrategy::Cheapest, clock_.router_clock());
    EXPECT_EQ(router.open_order(), (std::vector<std::size_t>{4, 2, 3, 5, 6, 1, 0}));
}

// An Error during a session cools its engine down, so the reconnection that follows goes elsewhere.
TEST_F(EngineRouterTest, ErrorDuringSessionSetsTheCooldown) {
    // The session opens normally, sends one text and then ends with an error, so the failure
    // arrives after the open has succeeded.
    auto openai =
        engine("openai", {Open::opening(ScriptedEngine::Session::failing_after(
                             {{0ms, EngineEvent::TranslatedText("hello")}}, "Rate limit reached"))});
    auto gemini = engine("gemini");
    EngineRouter router({{PriceTable{0.034, {}}, openai}, {PriceTable{0.0368, {}}, gemini}},
                        RouterStrategy::Cheapest, clock_.router_clock());

    const auto first = open(router);
    // The error still reaches the caller as the last event. No Notice comes first: this is the
    // router's first open and its first choice opened.
    EXPECT_EQ(first.described(), (Names{"TranslatedText(hello)", "Error(Rate limit reached)"}));
    EXPECT_EQ(router.health(0).cooldown_end, clock_.now() + 2s);
    EXPECT_EQ(router.health(0).rate_limit_streak, 1u);

    const auto second = open(router);
    // openai is cheaper but cooling, so it is not tried at all; the Notice has no reason because
    // the failure belonged to the previous session.
    EXPECT_EQ(second.described(), (Names{"Notice(motor em uso: gemini)", "Closed"}));
    EXPECT_EQ(tried(), (Names{"openai", "gemini"}));
}

// Abandoning the router's open abandons the engine's open too, and records nothing against it.
TEST_F(EngineRouterTest, AbandonedOpenCancelsTheAttempt) {
    // Opening takes 3 s, well past the 30 ms deadline below, so the timer wins the race and the
    // router's coroutine is cancelled.
    auto slow = engine("gemini", {Open::opening(ScriptedEngine::Session{}, 3000ms)});
    EngineRouter router({{std::nullopt, slow}, {std::nullopt, engine("openai")}}, RouterStrategy::Ordered,
                        clock_.router_clock());
    auto body = [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(co_await asio::this_coro::executor, 30ms);
        auto winner = co_await (router.open("en-US") || deadline.async_wait(asio::use_awaitable));
        co_return winner.index();
    };
    EXPECT_EQ(runtime_.start(body()).get(), 1u);
    EXPECT_EQ(slow->opens_abandoned(), 1u);
    // The cancellation is not taken for a failure: openai is not tried in gemini's place.
    EXPECT_EQ(tried(), (Names{"gemini"}));
    EXPECT_EQ(router.health(0), EngineHealth{});
    EXPECT_EQ(router.most_recent(), std::nullopt);
}

// Both directions open sessions on one router at the same time while failures at opening and during
// sessions change the health table and the clock moves. Run under ThreadSanitizer this checks the sharing;
// everywhere it checks that every open still ends in a complete session.
TEST(EngineRouterConcurrencyTest, BothDirectionsShareOneRouter) {
    constexpr int kOpensPerDirection = 60;
    Runtime runtime(4);
    ManualClock clock;

    // gemini alternates: rate limited at opening, then a session that ends with a credit error.
    std::vector<Open> gemini_script;
    // One step for each open of both directions, 120 in all, so the script cannot run out however
    // the opens are shared.
    for (int i = 0; i < 2 * kOpensPerDirection; ++i) {
        gemini_script.push_back(i % 2 == 0
                                    ? Open::failing(EngineError::rejected("429 rate limit"))
                                    : Open::opening(ScriptedEngine::Session::failing_after(
                                          {{1ms, EngineEvent::SourceText("oi")}}, "insufficient_quota")));
    }
    auto gemini = std::make_shared<ScriptedEngine>("gemini", gemini_script);
    ScriptedEngine::Session echoing;
    echoing.echo_input = true;
    auto openai = std::make_shared<ScriptedEngine>("openai", std::vector<Open>{}, Open::opening(echoing));
    const EngineRouter router({{PriceTable{0.0368, {}}, gemini}, {PriceTable{0.034, {}}, openai}},
                              RouterStrategy::Ordered, clock.router_clock());

    std::atomic<int> complete{0};
    std::atomic<int> failed{0};
    // Each direction opens one session after another, so at most two are in use at a time. The
    // lambda must outlive both coroutines, which use its captures; get() on both results before
    // the end of the test sees to that.
    auto direction = [&](std::string language) -> asio::awaitable<void> {
        for (int i = 0; i < kOpensPerDirection; ++i) {
            auto opened = co_await router.open(language);
            if (!opened) {
                failed.fetch_add(1);
                continue;
            }
            opened->audio.try_send(AudioChunk(960, 0.1f));
            opened->audio.reset();
            bool ended_properly = false;
            while (auto event = co_await opened->events.receive()) {
                // Holds the last event's answer, so a session counts as complete only if its
                // events end with a final one.
                ended_properly = event->is_final();
            }
            if (ended_properly) {
                complete.fetch_add(1);
            }
            // Three advances, 2.1 s, outlast the first rate-limit cooldown of 2 s, so gemini can
            // be tried again within the test. All 120 add up to 84 s, far short of the 1800 s
            // after a credit error.
            clock.advance(700ms);
        }
    };
    auto outbound = runtime.start(direction("en-US"));
    auto inbound = runtime.start(direction("pt-BR"));
    // A plain thread outside the runtime reads the order and the health while sessions change
    // them.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            (void)router.open_order();
            (void)router.health(0);
            std::this_thread::yield();
        }
    });
    outbound.get();
    inbound.get();
    reader.join();

    EXPECT_EQ(failed.load(), 0);  // openai always opens
    EXPECT_EQ(complete.load(), 2 * kOpensPerDirection);
    // Which engine takes which open depends on timing, so only the sum is fixed: one opened
    // session for each open. The streak varies in the same way and is only checked against its
    // limit.
    EXPECT_EQ(gemini->sessions_opened() + openai->sessions_opened(), 2u * kOpensPerDirection);
    EXPECT_LE(router.health(0).rate_limit_streak, EngineHealth::kMaxStreak);
}

}  // namespace
}  // namespace vesk::engines
