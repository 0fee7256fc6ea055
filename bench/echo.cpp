// The echo canceller on a simulated loudspeaker room: a Portuguese far-end voice (espeak-ng) played through
// a synthetic impulse response (30 ms pre-delay, 250 ms decaying noise tail, -6 dB) into a microphone with
// a faint hiss; for the first 10 s only the far end talks, then the user (another voice) talks over it.
// Prints:
//   echo erle <dB> after <s> s of far-end speech, near-end kept <dB>, cost <µs> per 10 ms block
// ERLE: capture energy before / after cancellation over the far-end blocks of the second that ends at 3 s.
// Near-end kept: output energy / the user's voice energy over the double-talk frames once the canceller is
// ready (0 dB: untouched). Cost: thread CPU time of the canceller per 10 ms block.
#include <time.h>

#include <cmath>
#include <cstdio>

#include "../tests/support/room_audio.h"
#include "pipeline/audio_frame.h"
#include "pipeline/echo/linux/webrtc_echo_processor.h"

namespace {

using vesk::kFrameSamples;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using vesk::audio::energy;

}  // namespace

int main() {
    namespace room = vesk::test::room;
    constexpr double kSeconds = 20.0;
    constexpr double kCheckpointS = 3.0;
    const auto far = room::far_end_speech(kSeconds);
    auto near = room::near_end_speech(kSeconds);
    if (far.empty() || near.empty()) {
        std::fprintf(stderr, "bench_echo: espeak-ng did not produce audio\n");
        return 1;
    }
    const std::size_t half = near.size() / 2;
    std::fill(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(half), 0.0f);
    const auto echo = room::convolve(far, room::impulse_response());
    const auto hiss = room::hiss(far.size());
    std::vector<float> mic(far.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
        mic[i] = echo[i] + hiss[i] + near[i];
    }

    auto ring = std::make_shared<vesk::audio::SampleRing>(vesk::audio::kTapRingSamples);
    auto canceller =
        vesk::pipeline::make_webrtc_echo_canceller(std::make_unique<vesk::audio::TapReader>(ring));

    double cpu = 0.0;
    std::size_t blocks = 0;
    double window_in = 0.0;
    double window_out = 0.0;
    std::optional<double> erle_at_checkpoint;
    std::optional<double> ready_at_s;
    double near_in = 0.0;
    double kept_out = 0.0;
    std::vector<float> frame(kFrameSamples);
    for (std::size_t start = 0; start + kFrameSamples <= mic.size(); start += kFrameSamples) {
        ring->push(std::span<const float>(far.data() + start, kFrameSamples));
        std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(start), kFrameSamples, frame.begin());
        const double t0 = thread_cpu_seconds();
        const auto status = canceller->process(frame, std::nullopt);
        cpu += thread_cpu_seconds() - t0;
        blocks += 2;
        const double end_s = static_cast<double>(start + kFrameSamples) / 48'000.0;
        if (status.ready && !ready_at_s) {
            ready_at_s = end_s;
        }
        const std::span<const float> far_frame(far.data() + start, kFrameSamples);
        const std::span<const float> mic_frame(mic.data() + start, kFrameSamples);
        if (end_s > kCheckpointS - 1.0 && end_s <= kCheckpointS && vesk::pipeline::is_voiced(far_frame)) {
            window_in += energy(mic_frame);
            window_out += energy(frame);
        }
        if (end_s > kCheckpointS && !erle_at_checkpoint && window_out > 0.0) {
            erle_at_checkpoint = 10.0 * std::log10(window_in / window_out);
        }
        const std::span<const float> near_frame(near.data() + start, kFrameSamples);
        if (ready_at_s && vesk::pipeline::is_voiced(near_frame)) {
            near_in += energy(near_frame);
            kept_out += energy(frame);
        }
    }
    std::fprintf(stderr, "bench_echo: ready after %.2f s, canceller's own ERLE at the end %.1f dB\n",
                 ready_at_s.value_or(-1.0), canceller->process(frame, std::nullopt).erle_db.value_or(0.0));
    std::printf(
        "echo erle %.1f after %.1f s of far-end speech, near-end kept %.1f, cost %.1f µs per 10 ms block\n",
        erle_at_checkpoint.value_or(0.0), kCheckpointS,
        near_in > 0.0 ? 10.0 * std::log10(kept_out / near_in) : 0.0, cpu / static_cast<double>(blocks) * 1e6);
    return 0;
}
