// What economy mode saves: seconds of audio handed to the engine with the economy gate on and off over a
// spoken conversation with pauses, clicks and typing, and whether every utterance's onset frame reached the
// engine together with the 300 ms before it.
// Prints: economy sent <s> of <s> (<percent> saved), utterances <n>/<n> with onset
// and, for scale, the most any gate could save that still sends 300 ms before each utterance and the
// 500 ms hangover plus the 500 ms tail after it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "conversation_audio.h"
#include "frame_steps_harness.h"

namespace {

constexpr std::size_t kPreRollFrames = 15;
constexpr std::size_t kAfterEndFrames = 50;  // hangover + tail
// The lowest level the detector can tell from silence (its threshold never goes below it).
constexpr double kAudibleRms = static_cast<double>(vesk::kVoicedRms);

// Which frames reached the engine. The gate sends the kept frames right before the current one, so the
// frames sent at step i are the `n` frames ending at i.
std::vector<bool> run(const vesk::bench::Conversation& c, bool economy) {
    vesk::bench::FrameStepsHarness harness(economy);
    const std::size_t frames = c.samples.size() / vesk::kFrameSamples;
    std::vector<bool> sent(frames, false);
    std::vector<float> frame(vesk::kFrameSamples);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto* begin = c.samples.data() + i * vesk::kFrameSamples;
        frame.assign(begin, begin + vesk::kFrameSamples);
        harness.step(frame, i);
        const std::size_t n = harness.drain();
        for (std::size_t k = 0; k < n && k <= i; ++k) {
            sent[i - k] = true;
        }
    }
    return sent;
}

double frame_rms(const std::vector<float>& samples, std::size_t frame) {
    double sum = 0.0;
    for (std::size_t i = 0; i < vesk::kFrameSamples; ++i) {
        const double x = samples[frame * vesk::kFrameSamples + i];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(vesk::kFrameSamples));
}

// The utterance's first frame loud enough to be heard over the room, or its first frame when none is.
// A frame where speech only begins in its last samples is quieter than the hiss and is not where the
// utterance can be detected.
std::size_t audible_onset(const vesk::bench::Conversation& c, std::size_t u, std::size_t frames) {
    const std::size_t first = c.onsets[u] / vesk::kFrameSamples;
    const std::size_t last = std::min(c.ends[u] / vesk::kFrameSamples, frames - 1);
    for (std::size_t f = first; f <= last; ++f) {
        if (frame_rms(c.samples, f) > kAudibleRms) {
            return f;
        }
    }
    return first;
}

// The utterance's first frame and everything from 300 ms before its audible onset up to that onset
// reached the engine.
bool onset_delivered(const vesk::bench::Conversation& c, std::size_t u, const std::vector<bool>& sent) {
    const std::size_t first = c.onsets[u] / vesk::kFrameSamples;
    const std::size_t audible = audible_onset(c, u, sent.size());
    if (first >= sent.size() || !sent[first]) {
        return false;
    }
    for (std::size_t k = audible >= kPreRollFrames ? audible - kPreRollFrames : 0; k <= audible; ++k) {
        if (!sent[k]) {
            return false;
        }
    }
    return true;
}

// Frames a perfect detector would send: each utterance, the pre-roll before it and the hangover and
// tail after it.
std::size_t least_frames(const vesk::bench::Conversation& c, std::size_t frames) {
    std::vector<bool> needed(frames, false);
    for (std::size_t u = 0; u < c.onsets.size(); ++u) {
        const std::size_t first = c.onsets[u] / vesk::kFrameSamples;
        const std::size_t from = first >= kPreRollFrames ? first - kPreRollFrames : 0;
        const std::size_t to = std::min(c.ends[u] / vesk::kFrameSamples + kAfterEndFrames, frames - 1);
        for (std::size_t k = from; k <= to; ++k) {
            needed[k] = true;
        }
    }
    return static_cast<std::size_t>(std::count(needed.begin(), needed.end(), true));
}

std::size_t count(const std::vector<bool>& v) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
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
    for (std::size_t u = 0; u < conversation.onsets.size(); ++u) {
        delivered += onset_delivered(conversation, u, with) ? 1u : 0u;
    }
    const double sent_s = static_cast<double>(count(with)) * 0.02;
    const double all_s = static_cast<double>(count(without)) * 0.02;
    const double least_s = static_cast<double>(least_frames(conversation, with.size())) * 0.02;
    std::printf("economy sent %.1f of %.1f (%.0f%% saved), utterances %zu/%zu with onset\n", sent_s, all_s,
                (1.0 - sent_s / all_s) * 100.0, delivered, conversation.onsets.size());
    std::printf(
        "economy at best %.1f of %.1f (%.0f%% saved) with 300 ms before and 1 s after each utterance\n",
        least_s, all_s, (1.0 - least_s / all_s) * 100.0);
    return 0;
}
