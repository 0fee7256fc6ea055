// How long an event takes from a post on another thread to its handler on the run loop, while the loop is
// otherwise idle (each post has to wake it), on the desktop's loop (GLib's on Linux, the hidden window's
// message queue on Windows) and on the headless blocking loop.
// Prints: loop-latency median <µs> p99 <µs>   (the desktop's loop)
//         loop-latency-headless median <µs> p99 <µs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/event_channel.h"
#include "platform/headless/blocking_loop.h"
#ifdef _WIN32
#include "platform/win/window_loop.h"
#else
#include "platform/linux/glib_loop.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 3000;

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

Figures measure(vesk::platform::MainLoopPtr loop) {
    vesk::platform::EventChannel<Clock::time_point> channel(std::move(loop));
    std::vector<double> latencies;
    latencies.reserve(kEvents);
    channel.set_handler([&](Clock::time_point sent) {
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (latencies.size() == kEvents) {
            channel.loop().quit();
        }
    });
    std::thread poster([proxy = channel.proxy()] {
        for (int i = 0; i < kEvents; ++i) {
            // Spaced out so the loop is asleep at every post, as it is between a user's clicks.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            proxy.post(Clock::now());
        }
    });
    channel.loop().run();
    poster.join();
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

}  // namespace

int main() {
#ifdef _WIN32
    auto window_loop = vesk::platform::win_backend::WindowLoop::create();
    if (!window_loop) {
        std::fprintf(stderr, "%s\n", window_loop.error().c_str());
        return 1;
    }
    const Figures desktop = measure(*window_loop);
#else
    const Figures desktop = measure(std::make_shared<vesk::platform::GlibLoop>());
#endif
    std::printf("loop-latency median %.0f p99 %.0f\n", desktop.median_us, desktop.p99_us);
    const Figures headless = measure(std::make_shared<vesk::platform::BlockingLoop>());
    std::printf("loop-latency-headless median %.0f p99 %.0f\n", headless.median_us, headless.p99_us);
    return 0;
}
