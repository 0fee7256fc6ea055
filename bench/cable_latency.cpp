// Latency of the virtual cable path: an impulse written to a playback stream on "CABLE-A Input" until it
// is read from a capture stream on "CABLE-A Output", with the pipeline's buffer settings (capture 100 ms;
// playback 40 ms with a 20 ms fill target). The playout buffer is told to start at once, so the figure is
// the device path alone: playback thread, server buffers, the cable and the capture thread.
//
// Needs a sound server with the cables: scripts/sound-server start && eval "$(scripts/sound-server env)".
// Prints: cable-latency median <ms> p95 <ms>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio_backend.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    auto backend = vesk::audio::make_system_backend();
    auto capture = backend->open_capture("CABLE-A Output", {.buffer = 100ms, .fill_target = 0ms});
    if (!capture) {
        std::fprintf(stderr, "cable-latency: %s\n", capture.error().display_text().c_str());
        return 1;
    }
    auto playback = backend->open_playback("CABLE-A Input", {.buffer = 40ms, .fill_target = 20ms});
    if (!playback) {
        std::fprintf(stderr, "cable-latency: %s\n", playback.error().display_text().c_str());
        return 1;
    }
    (*playback)->set_policy(
        {.prebuffer = 0us, .max_queue = 150ms, .start_wait = 0us, .fade = 0us, .pause_limit = 0us});

    std::vector<float> impulse(480, 0.0f);
    std::fill_n(impulse.begin(), 48, 0.8f);
    std::vector<double> latencies_ms;
    std::vector<float> got;
    std::this_thread::sleep_for(300ms);  // let both streams settle
    for (int round = 0; round < rounds; ++round) {
        got.clear();
        (void)(*capture)->read(got, 0ms);  // drop what came before
        const auto sent = Clock::now();
        if (!(*playback)->write(impulse)) {
            std::fprintf(stderr, "cable-latency: the playback stream closed\n");
            return 1;
        }
        bool found = false;
        while (!found && Clock::now() - sent < 1s) {
            got.clear();
            if (!(*capture)->read(got, 5ms)) {
                std::fprintf(stderr, "cable-latency: the capture stream closed\n");
                return 1;
            }
            const auto now = Clock::now();
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (std::fabs(got[i]) > 0.3f) {
                    // The read returns a packet at once; the impulse sat (packet end - i) samples before it.
                    const double behind_ms = static_cast<double>(got.size() - i) / 48.0;
                    latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - sent).count() -
                                           behind_ms);
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            std::fprintf(stderr, "cable-latency: impulse %d not heard within 1 s\n", round);
        }
        std::this_thread::sleep_for(100ms);
    }
    if (latencies_ms.empty()) {
        std::fprintf(stderr, "cable-latency: nothing came through the cable\n");
        return 1;
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto at = [&](double q) {
        const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(latencies_ms.size()))) - 1;
        return latencies_ms[std::min(k, latencies_ms.size() - 1)];
    };
    std::printf("cable-latency median %.1f p95 %.1f\n", at(0.5), at(0.95));
    std::fprintf(stderr, "(%zu of %d impulses, min %.1f ms, max %.1f ms)\n", latencies_ms.size(), rounds,
                 latencies_ms.front(), latencies_ms.back());
    return 0;
}
