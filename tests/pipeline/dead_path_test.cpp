// A call whose network path dies (a Wi-Fi roam, a laptop waking up) while the engine's connection stays
// "open": the driver must notice, say why, and reconnect; nothing of the dead connection may remain.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "engines/openai/openai_engine.h"
#include "pipeline_fixture.h"
#include "support/fake_openai_server.h"
#include "support/freezing_proxy.h"

namespace vesk::pipeline::test {
namespace {

using Kind = PipelineEvent::Kind;
using vesk::test::FakeOpenAiServer;
using vesk::test::FreezingProxy;
using vesk::test::open_socket_count;

// VESK_FREEZE_ROUNDS and VESK_FREEZE_IDLE_MS let a measurement run the product's values (20 s) many times;
// the test's own run keeps them short.
int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::max(1, std::atoi(value)) : fallback;
}

std::size_t sockets_settled_at_most(std::size_t count) {
    const auto deadline = Clock::now() + 3s;
    std::size_t now = open_socket_count();
    while (now > count && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = open_socket_count();
    }
    return now;
}

// The engine's liveness timers and the network run on the wall clock.
class DeadPathTest : public PipelineFixture {
  protected:
    DeadPathTest() { realtime = true; }
};

TEST_F(DeadPathTest, FrozenConnectionIsReplacedAndLeavesNothingBehind) {
    const int rounds = env_int("VESK_FREEZE_ROUNDS", 3);
    const auto idle = std::chrono::milliseconds(env_int("VESK_FREEZE_IDLE_MS", 400));
    FakeOpenAiServer server({});
    const std::string origin = server.origin();
    FreezingProxy proxy(static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))));
    engines::OpenAiSettings settings;
    settings.api_key = "sk-proj-DEADPATH-0123456789";
    settings.url = engines::openai_url_for_origin(proxy.origin()).value();
    settings.connect_timeout = 3s;
    settings.liveness.idle_timeout = idle;
    settings.liveness.close_timeout = 300ms;
    config.timing.quick_failure_window = 100ms;
    start(std::make_shared<engines::OpenAiEngine>(settings));
    ASSERT_NE(wait_kind(Kind::EngineReady, 5s), nullptr);
    const std::size_t baseline = open_socket_count();

    const std::string expected_error = "motor: " + engines::idle_timeout_text(idle) + " — tentando de novo em ";
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(200ms);  // past the quick-failure window: a session that had run
        ASSERT_EQ(proxy.freeze(), 1u) << "round " << round;
        const auto frozen_at = Clock::now();
        const auto limit = idle * 2 + 5s;
        const auto* error = wait_text(Kind::Error, expected_error, limit, seen.size());
        if (error == nullptr) {
            for (const auto& e : seen) {
                if (const auto* other = e.event.get_if<PipelineEvent::Error>()) {
                    ADD_FAILURE() << "error seen: " << other->text;
                }
            }
        }
        ASSERT_NE(error, nullptr) << "round " << round;
        const std::size_t after_error = static_cast<std::size_t>(error - seen.data()) + 1;
        ASSERT_NE(wait_kind(Kind::EngineReady, limit, after_error), nullptr) << "round " << round;
        seconds.push_back(std::chrono::duration<double>(Clock::now() - frozen_at).count());
        proxy.drop_frozen();
        EXPECT_LE(sockets_settled_at_most(baseline), baseline) << "round " << round;
    }
    EXPECT_EQ(proxy.live_count(), 1u);

    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    std::cout << "dead path: idle timeout " << idle.count() << " ms, " << rounds
              << " freezes, freeze to new session median " << sorted[sorted.size() / 2] << " s (min "
              << sorted.front() << " s, max " << sorted.back() << " s), sockets at the end " << open_socket_count()
              << " (baseline " << baseline << ")\n";
}

}  // namespace
}  // namespace vesk::pipeline::test
