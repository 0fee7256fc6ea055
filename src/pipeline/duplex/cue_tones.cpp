/*
 * Synthesizes short signal sounds: a cue is looked up as a fixed list of tones, and each is
 * appended as a faded sine with silence between them.
 */
#include "pipeline/duplex/cue_tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "common/audio_constants.h"

namespace vesk::pipeline {

namespace {

struct Tone {
    double frequency_hz;
    std::size_t duration_ms;
};

// The arrays are static, so the returned span stays valid. A value outside the enumerators gives
// an empty span and so an empty cue.
std::span<const Tone> tones_of(CueKind kind) {
    static constexpr Tone kOn[] = {{660, 70}, {880, 90}};
    static constexpr Tone kOff[] = {{880, 70}, {660, 90}};
    static constexpr Tone kDropped[] = {{330, 60}, {330, 60}, {330, 60}};
    static constexpr Tone kMuted[] = {{440, 180}};
    switch (kind) {
        case CueKind::CueOn:
            return kOn;
        case CueKind::CueOff:
            return kOff;
        case CueKind::CueDropped:
            return kDropped;
        case CueKind::CueMuted:
            return kMuted;
    }
    return {};
}

void append_tone(std::vector<float>& out, const Tone& tone) {
    // 48 samples per millisecond at 48 kHz: 70 ms is 3360 samples.
    const std::size_t n = tone.duration_ms * 48;
    for (std::size_t i = 0; i < n; ++i) {
        // Distance to the nearer end of the tone. The gain climbs from 0 over 240 samples (5 ms)
        // and falls the same way, so neither end clicks.
        const double edge = static_cast<double>(std::min(i, n - 1 - i));
        const double fade = std::min(edge / 240.0, 1.0);
        const double phase =
            2.0 * std::numbers::pi * tone.frequency_hz * static_cast<double>(i) / kSampleRateHz;
        out.push_back(static_cast<float>(0.16 * fade * std::sin(phase)));
    }
}

}  // namespace

std::vector<float> synthesize_cue(CueKind kind) {
    std::vector<float> out;
    bool first = true;
    for (const Tone& tone : tones_of(kind)) {
        if (!first) {
            // A 40 ms gap, placed only between tones: CueOn is 3360 + 1920 + 4320 = 9600 samples,
            // or 200 ms.
            out.insert(out.end(), 1920, 0.0f);
        }
        append_tone(out, tone);
        first = false;
    }
    return out;
}

}  // namespace vesk::pipeline
