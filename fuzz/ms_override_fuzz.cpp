// Arbitrary text as a millisecond override (VESK_*_MS): the parsers must answer without throwing, and what
// they accept must be a sane duration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/stream_options.h"
#include "pipeline/speech/speech_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto parsed = vesk::audio::parse_ms_override(text)) {
        // Never negative, never beyond an hour.
        if (parsed->count() < 0 || parsed->count() > 3'600'000'000LL) {
            std::abort();
        }
    }
    if (vesk::pipeline::vad_end_frames(text) == 0) {
        std::abort();
    }
    return 0;
}
