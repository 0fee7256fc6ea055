// The work an audio thread does per device callback, without the device: a playback pump of 10 ms of
// translated speech (input drain, playout, gain, tap copy for the echo canceller, figures) and a capture
// delivery of 10 ms into the ring. The pipeline thread writes and reads on the side, as in a call, so the
// shared rings and hand-over slots see the same traffic.
// Prints:
//   audio-callback playback median <µs> p99 <µs> max <µs>
//   audio-callback capture median <µs> p99 <µs> max <µs>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "audio/playback_pump.h"
#include "audio/stream_shared.h"
#include "audio/tap_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPeriod = 480;  // 10 ms
constexpr int kRounds = 60'000;       // ten minutes of callbacks

struct Figures {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

// Speech-like: a tone in 1.2 s bursts with 0.4 s pauses.
std::vector<float> speech(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool voiced = (i % 76'800) < 57'600;
        out[i] = voiced ? static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 220.0 *
                                                             static_cast<double>(i) / 48'000.0))
                        : 0.0f;
    }
    return out;
}

}  // namespace

int main() {
    const auto voice = speech(kPeriod * 4'000);
    vesk::audio::PlaybackShared playback;
    auto tap = playback.take_tap();
    vesk::audio::PlaybackPump pump(playback);
    vesk::audio::CaptureShared capture;

    std::vector<float> out(kPeriod);
    std::vector<float> reference(kPeriod);
    std::vector<float> captured;
    std::vector<double> playback_us;
    std::vector<double> capture_us;
    playback_us.reserve(kRounds);
    capture_us.reserve(kRounds);
    auto now = Clock::now();
    std::size_t at = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The pipeline's side: a frame of translated voice every other callback, the canceller's tap read,
        // the captured audio taken.
        if (round % 2 == 0) {
            (void)playback.write(std::span<const float>(voice.data() + at, 2 * kPeriod));
            at = (at + 2 * kPeriod) % (voice.size() - 2 * kPeriod);
        }
        (void)tap->read(reference);
        captured.clear();
        (void)capture.read(captured, 0ms);

        now += 10ms;
        const auto p0 = Clock::now();
        pump.pump(out, now);
        const auto p1 = Clock::now();
        capture.deliver(out, false, now);
        const auto p2 = Clock::now();
        playback_us.push_back(std::chrono::duration<double, std::micro>(p1 - p0).count());
        capture_us.push_back(std::chrono::duration<double, std::micro>(p2 - p1).count());
    }
    const auto p = figures(playback_us);
    const auto c = figures(capture_us);
    std::printf("audio-callback playback median %.1f p99 %.1f max %.1f\n", p.median, p.p99, p.max);
    std::printf("audio-callback capture median %.1f p99 %.1f max %.1f\n", c.median, c.p99, c.max);
    return 0;
}
