#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vesk::audio {

// Per-stream open options given by the pipeline.
struct StreamOptions {
    std::chrono::microseconds buffer{100'000};  // device buffer duration
    std::chrono::microseconds fill_target{
        20'000};  // playback only: audio kept queued in the device; 0 = all of it
};

// A duration override from the environment: decimal milliseconds with an optional leading "+". Anything
// else (negative, empty, trailing text) gives nothing, so the caller keeps its own value.
std::optional<std::chrono::microseconds> parse_ms_override(std::string_view text);
// The same, read from the named environment variable.
std::optional<std::chrono::microseconds> env_ms_override(const char* variable);

// The buffer a capture stream asks for: VESK_CAPTURE_BUFFER_MS or the option.
std::chrono::microseconds effective_capture_buffer(const StreamOptions& options);
// The fill target of a playback stream: VESK_RENDER_FILL_MS or the option.
std::chrono::microseconds effective_render_fill(const StreamOptions& options);
// False when VESK_MMCSS is "off" in any letter case: audio threads then ask for no real-time priority.
bool realtime_priority_enabled();
bool realtime_priority_enabled(std::optional<std::string_view> vesk_mmcss);

}  // namespace vesk::audio
