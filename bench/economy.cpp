// What economy mode saves: seconds of audio handed to the engine with the economy gate on and off over a
// spoken conversation with pauses, clicks and typing, and whether every utterance's onset frame reached the
// engine together with the 300 ms before it.
// Prints: economy sent <s> of <s> (<percent> saved), utterances <n>/<n> with onset
// and, for scale, the most any gate could save that still sends 300 ms before each utterance and the
// 500 ms hangover plus the 500 ms tail after it. Then, per detector (level only, WebRTC's old yes/no
// detector, the neural one), on the same conversation and on a noisy one (music, a fan, door slams and
// typing between the utterances): seconds sent, the share of the attainable saving, utterances caught with
// their onset, and on the noisy one the seconds of each noise sent beyond what the utterances need.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "conversation_audio.h"
#include "frame_steps_harness.h"
#include "webrtc_voice_estimator.h"

namespace {

constexpr std::size_t kPreRollFrames = 15;
constexpr std::size_t kAfterEndFrames = 50;  // hangover + tail
// The lowest level the detector can tell from silence (its threshold never goes below it).
constexpr double kAudibleRms = static_cast<double>(vesk::kVoicedRms);

// Which frames reached the engine. The gate sends the kept frames right before the current one, so the
// frames sent at step i are the `n` frames ending at i.
std::vector<bool> run(
    const vesk::bench::Conversation& c, bool economy,
    vesk::pipeline::VoiceEstimatorFactory make_estimator = &vesk::pipeline::make_silero_voice_estimator) {
    vesk::bench::FrameStepsHarness harness(economy, make_estimator);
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
std::vector<bool> needed_frames(const vesk::bench::Conversation& c, std::size_t frames) {
    std::vector<bool> needed(frames, false);
    for (std::size_t u = 0; u < c.onsets.size(); ++u) {
        const std::size_t first = c.onsets[u] / vesk::kFrameSamples;
        const std::size_t from = first >= kPreRollFrames ? first - kPreRollFrames : 0;
        const std::size_t to = std::min(c.ends[u] / vesk::kFrameSamples + kAfterEndFrames, frames - 1);
        for (std::size_t k = from; k <= to; ++k) {
            needed[k] = true;
        }
    }
    return needed;
}

std::size_t count(const std::vector<bool>& v) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
}

std::size_t least_frames(const vesk::bench::Conversation& c, std::size_t frames) {
    return count(needed_frames(c, frames));
}

struct Detector {
    const char* name;
    vesk::pipeline::VoiceEstimatorFactory make;
};

constexpr Detector kDetectors[] = {
    {"level only", nullptr},
    {"webrtc", &vesk::bench::make_webrtc_voice_estimator},
    {"neural", &vesk::pipeline::make_silero_voice_estimator},
};

// One line per detector: what it sends of the conversation, against all of it and against the least.
void compare(const char* label, const vesk::bench::Conversation& c, const std::vector<bool>& all) {
    const double all_s = static_cast<double>(count(all)) * 0.02;
    const auto needed = needed_frames(c, all.size());
    const double least_s = static_cast<double>(count(needed)) * 0.02;
    for (const auto& d : kDetectors) {
        const auto sent = run(c, true, d.make);
        std::size_t delivered = 0;
        for (std::size_t u = 0; u < c.onsets.size(); ++u) {
            delivered += onset_delivered(c, u, sent) ? 1u : 0u;
        }
        const double sent_s = static_cast<double>(count(sent)) * 0.02;
        std::printf(
            "economy %s, %s: sent %.1f of %.1f s (%.2f of the attainable saving), utterances %zu/%zu with "
            "onset",
            label, d.name, sent_s, all_s, (all_s - sent_s) / (all_s - least_s), delivered, c.onsets.size());
        if (!c.noises.empty()) {
            // Seconds of each kind of noise sent beyond the frames the utterances need, of its length.
            // The first 400 ms of a loud stretch go out while the detector makes up its mind (by design):
            // said apart as "grace".
            double noise_sent[4] = {};
            double noise_grace[4] = {};
            double noise_len[4] = {};
            for (const auto& n : c.noises) {
                const auto kind = static_cast<std::size_t>(n.kind);
                const std::size_t first = n.begin / vesk::kFrameSamples;
                for (std::size_t f = first; f < n.end / vesk::kFrameSamples && f < sent.size(); ++f) {
                    noise_len[kind] += 0.02;
                    const double s = sent[f] && !needed[f] ? 0.02 : 0.0;
                    noise_sent[kind] += s;
                    noise_grace[kind] += f - first < 20 ? s : 0.0;
                }
            }
            std::printf("; noise sent:");
            for (std::size_t k = 0; k < 4; ++k) {
                std::printf(" %s %.1f of %.1f s (%.0f%%, grace %.1f s)%s", vesk::bench::kNoiseNames[k],
                            noise_sent[k], noise_len[k],
                            noise_len[k] > 0.0 ? noise_sent[k] / noise_len[k] * 100.0 : 0.0, noise_grace[k],
                            k < 3 ? "," : "");
            }
        }
        std::printf("\n");
    }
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
    compare("clean", conversation, without);

    const auto noisy = vesk::bench::make_conversation(150.0, 11, true);
    compare("noisy", noisy, run(noisy, false));
    return 0;
}
