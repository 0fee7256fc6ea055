// What economy mode saves: seconds of audio handed to the engine with the economy gate on and off over a
// spoken conversation with pauses, clicks and typing, and whether every utterance's onset frame reached the
// engine together with the 300 ms before it.
// Prints: economy sent <s> of <s> (<percent> saved), utterances <n>/<n> with onset
#include <cstdio>
#include <vector>

#include "conversation_audio.h"
#include "frame_steps_harness.h"

namespace {

constexpr std::size_t kPreRollFrames = 15;

// Which frames reached the engine. The gate sends the kept frames right before the current one, so the
// frames sent at step i are the `n` frames ending at i.
std::vector<bool> run(const vesk::bench::Conversation& c, bool economy) {
    vesk::bench::FrameStepsHarness harness(economy);
    const std::size_t frames = c.samples.size() / vesk::pipeline::kFrameSamples;
    std::vector<bool> sent(frames, false);
    std::vector<float> frame(vesk::pipeline::kFrameSamples);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto* begin = c.samples.data() + i * vesk::pipeline::kFrameSamples;
        frame.assign(begin, begin + vesk::pipeline::kFrameSamples);
        harness.step(frame, i);
        const std::size_t n = harness.drain();
        for (std::size_t k = 0; k < n && k <= i; ++k) {
            sent[i - k] = true;
        }
    }
    return sent;
}

std::size_t count(const std::vector<bool>& v) {
    std::size_t n = 0;
    for (bool b : v) {
        n += b ? 1u : 0u;
    }
    return n;
}

}  // namespace

int main() {
    const auto conversation = vesk::bench::make_conversation(150.0, 11);
    if (conversation.samples.empty()) {
        std::fprintf(stderr, "bench_economy: espeak-ng did not produce audio\n");
        return 1;
    }
    const auto with = run(conversation, true);
    const auto without = run(conversation, false);
    std::size_t delivered = 0;
    for (const std::size_t onset : conversation.onsets) {
        const std::size_t frame = onset / vesk::pipeline::kFrameSamples;
        bool ok = frame < with.size();
        for (std::size_t k = frame >= kPreRollFrames ? frame - kPreRollFrames : 0; ok && k <= frame; ++k) {
            ok = with[k];
        }
        delivered += ok ? 1u : 0u;
    }
    const double sent_s = static_cast<double>(count(with)) * 0.02;
    const double all_s = static_cast<double>(count(without)) * 0.02;
    std::printf("economy sent %.1f of %.1f (%.0f%% saved), utterances %zu/%zu with onset\n", sent_s, all_s,
                (1.0 - sent_s / all_s) * 100.0, delivered, conversation.onsets.size());
    return 0;
}
