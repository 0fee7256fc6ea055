// The echo canceller through a whole simulated loudspeaker call, fed the way the sound server feeds it: the
// headphones' stream hands its audio to the tap in 20 ms pieces, each pushed up to 15 ms late, and the
// microphone delivers 10 ms pieces up to 10 ms late, so the reference and the capture never arrive in step.
// A minute of the other side talking (espeak-ng), the user talking over it from 20 to 28 s, and three rooms:
// a fixed one (30 ms before the direct path), one whose delay drifts from 30 to 36 ms over the minute (the
// two devices' clocks 100 ppm apart), and one whose delay jumps from 30 to 120 ms at 30 s (the loop rebuilt).
// While the canceller is not ready the echo gate silences the microphone whenever the other side was heard
// in the last 300 ms, as the pipeline does. Prints, per room:
//   echo call <room>: ready after <s> s, lost <n> times, seconds above -20 dB <n> of <m>, worst <dB>,
//   median <dB>, double talk kept <dB>
// A second's figure: the other side's voice leaving the canceller against its echo in the microphone, over
// the seconds from the first readiness on where only the other side talks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/room_audio.h"
#include "pipeline/audio_frame.h"
#include "pipeline/echo/linux/webrtc_echo_processor.h"

namespace {

using vesk::kFrameSamples;
namespace room = vesk::test::room;

constexpr double kRate = 48'000.0;
constexpr double kSeconds = 60.0;
constexpr double kUserFrom = 20.0;
constexpr double kUserTo = 28.0;
constexpr std::size_t kPush = 960;     // the headphones' stream asks for 20 ms at a time
constexpr std::size_t kCapture = 480;  // the microphone delivers 10 ms at a time
constexpr double kPlayLatency = 0.040;
constexpr double kGateHold = 0.300;

struct Room {
    const char* name;
    double (*delay_s)(double t);  // from the speaker to the microphone, at time t
};

// y read at a fractional position, linearly.
float at(const std::vector<float>& y, double pos) {
    if (pos < 0.0) {
        return 0.0f;
    }
    const auto i = static_cast<std::size_t>(pos);
    if (i + 1 >= y.size()) {
        return 0.0f;
    }
    const auto frac = static_cast<float>(pos - static_cast<double>(i));
    return y[i] * (1.0f - frac) + y[i + 1] * frac;
}

using vesk::audio::energy;

double db(double ratio) {
    return 10.0 * std::log10(std::max(ratio, 1e-12));
}

void run(const Room& r, const std::vector<float>& far, const std::vector<float>& user_voice) {
    const std::size_t n = far.size();
    // The room without its delay; the delay is applied per sample so it can move.
    const auto through_room = room::convolve(far, room::impulse_response(0.0));
    std::vector<float> echo(n);
    std::vector<float> near(n, 0.0f);
    const auto hiss = room::hiss(n);
    for (std::size_t m = 0; m < n; ++m) {
        const double t = static_cast<double>(m) / kRate;
        echo[m] = at(through_room, static_cast<double>(m) - (kPlayLatency + r.delay_s(t)) * kRate);
        if (t >= kUserFrom && t < kUserTo) {
            near[m] = user_voice[m % user_voice.size()];
        }
    }

    auto ring = std::make_shared<vesk::audio::SampleRing>(vesk::audio::kTapRingSamples);
    auto latency = std::make_shared<vesk::audio::LatencyCell>();
    auto canceller =
        vesk::pipeline::make_webrtc_echo_canceller(std::make_unique<vesk::audio::TapReader>(ring, latency));

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> push_late(0.0, 0.015);
    std::uniform_real_distribution<double> capture_late(0.0, 0.010);
    // Piece k of the headphones' audio is heard at k * 20 ms + the play latency and pushed 40 ms before that,
    // late by up to 15 ms; microphone piece j is recorded by (j + 1) * 10 ms and delivered up to 10 ms later.
    std::size_t pushed = 0;
    double push_at = kPlayLatency - 0.040 + push_late(rng);
    std::size_t captured = 0;
    double capture_at = static_cast<double>(kCapture) / kRate + capture_late(rng);

    std::vector<float> frame(kFrameSamples);
    std::vector<float> out(n, 0.0f);
    std::size_t processed = 0;
    std::optional<double> ready_at;
    bool was_ready = false;
    int lost = 0;
    double heard_until = -1.0;  // the gate: the other side's voice heard until then
    while (processed + kFrameSamples <= n) {
        if (pushed + kPush <= n && push_at <= capture_at) {
            const std::span<const float> piece(far.data() + pushed, kPush);
            ring->push(piece);
            const double heard = static_cast<double>(pushed) / kRate + kPlayLatency;
            latency->set(std::chrono::microseconds(static_cast<std::int64_t>((heard - push_at) * 1e6)));
            if (vesk::pipeline::is_voiced(piece)) {
                heard_until = std::max(heard_until, heard + static_cast<double>(kPush) / kRate);
            }
            pushed += kPush;
            push_at = static_cast<double>(pushed) / kRate + kPlayLatency - 0.040 + push_late(rng);
            continue;
        }
        captured += kCapture;
        const double now = capture_at;
        capture_at = static_cast<double>(captured + kCapture) / kRate + capture_late(rng);
        while (processed + kFrameSamples <= captured) {
            for (std::size_t i = 0; i < kFrameSamples; ++i) {
                frame[i] = echo[processed + i] + near[processed + i] + hiss[processed + i];
            }
            const auto status = canceller->process(frame, std::chrono::microseconds(0));
            if (status.ready && !ready_at) {
                ready_at = now;
            }
            if (was_ready && !status.ready) {
                ++lost;
            }
            was_ready = status.ready;
            if (!status.ready && now < heard_until + kGateHold) {
                std::fill(frame.begin(), frame.end(), 0.0f);
            }
            std::copy(frame.begin(), frame.end(), out.begin() + static_cast<std::ptrdiff_t>(processed));
            processed += kFrameSamples;
        }
    }

    // Per second from the first readiness, where only the other side talks: what leaves against the echo.
    std::vector<double> seconds;
    double near_in = 0.0;
    double kept_out = 0.0;
    const auto second = static_cast<std::size_t>(kRate);
    for (std::size_t s = 0; (s + 1) * second <= processed; ++s) {
        const double t = static_cast<double>(s);
        const std::span<const float> e(echo.data() + s * second, second);
        const std::span<const float> o(out.data() + s * second, second);
        if (t >= kUserFrom - 1.0 && t < kUserTo + 1.0) {
            for (std::size_t f = 0; f + kFrameSamples <= second; f += kFrameSamples) {
                const std::span<const float> nf(near.data() + s * second + f, kFrameSamples);
                if (ready_at && t >= kUserFrom && vesk::pipeline::is_voiced(nf)) {
                    near_in += energy(nf);
                    kept_out += energy(o.subspan(f, kFrameSamples));
                }
            }
            continue;
        }
        if (!ready_at || t < std::ceil(*ready_at) || energy(e) < 1e-4 * static_cast<double>(second)) {
            continue;
        }
        seconds.push_back(db(energy(o) / energy(e)));
    }
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const auto above = std::count_if(seconds.begin(), seconds.end(), [](double d) { return d > -20.0; });
    std::printf(
        "echo call %s: ready after %.1f s, lost %d times, seconds above -20 dB %ld of %zu, worst %.1f dB, "
        "median %.1f dB, double talk kept %.1f dB\n",
        r.name, ready_at.value_or(-1.0), lost, static_cast<long>(above), seconds.size(),
        sorted.empty() ? 0.0 : sorted.back(), sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
        near_in > 0.0 ? db(kept_out / near_in) : 0.0);
    std::string figures;
    for (const double d : seconds) {
        figures += std::to_string(static_cast<int>(std::lround(d))) + " ";
    }
    std::fprintf(stderr, "bench_echo_call %s per second: %s\n", r.name, figures.c_str());
}

}  // namespace

int main() {
    const auto far = room::far_end_speech(kSeconds);
    const auto user = room::near_end_speech(kUserTo - kUserFrom + 1.0);
    if (far.empty() || user.empty()) {
        std::fprintf(stderr, "bench_echo_call: espeak-ng did not produce audio\n");
        return 1;
    }
    const Room rooms[] = {
        {"fixed", [](double) { return 0.030; }},
        {"drifting", [](double t) { return 0.030 + 0.006 * t / kSeconds; }},
        {"jumping", [](double t) { return t < 30.0 ? 0.030 : 0.120; }},
    };
    for (const auto& r : rooms) {
        run(r, far, user);
    }
    return 0;
}
