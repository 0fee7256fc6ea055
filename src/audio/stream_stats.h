#pragma once

#include <cstdint>

namespace vesk::audio {

// A stream's counters as the pipeline reads them. The three playout counters stay 0 on capture streams.
struct StreamStats {
    std::uint64_t delivered_frames = 0;
    std::uint64_t overruns = 0;
    std::uint64_t underrun_in_speech_samples = 0;
    std::uint64_t trimmed_samples = 0;
    std::uint64_t shortened_pause_samples = 0;
    std::uint64_t device_failures = 0;
    std::uint64_t elapsed_seconds = 0;  // since the stream first delivered audio; 0 before that
    std::uint32_t elapsed_nanoseconds = 0;

    bool operator==(const StreamStats&) const = default;
};

}  // namespace vesk::audio
