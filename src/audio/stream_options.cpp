#include "audio/stream_options.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/env.h"

namespace vesk::audio {

std::optional<std::chrono::microseconds> parse_ms_override(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Plain decimal only: digits with at most one '.', at least one digit. No sign, exponent, inf or nan.
    bool seen_digit = false;
    bool seen_dot = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            seen_digit = true;
        } else if (c == '.' && !seen_dot) {
            seen_dot = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seen_digit) {
        return std::nullopt;
    }
    // from_chars, not stod: a value too large for a double (a few hundred digits) must be refused, not
    // thrown out of the audio start-up.
    double ms = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(ms) ||
        ms > 3.6e6) {  // an hour is far beyond any sane buffer
        return std::nullopt;
    }
    return std::chrono::microseconds(std::llround(ms * 1000.0));
}

std::optional<std::chrono::microseconds> env_ms_override(const char* variable) {
    const auto value = env::get(variable);
    if (!value) {
        return std::nullopt;
    }
    return parse_ms_override(*value);
}

std::chrono::microseconds effective_capture_buffer(const StreamOptions& options) {
    return env_ms_override("VESK_CAPTURE_BUFFER_MS").value_or(options.buffer);
}

std::chrono::microseconds effective_render_fill(const StreamOptions& options) {
    return env_ms_override("VESK_RENDER_FILL_MS").value_or(options.fill_target);
}

bool realtime_priority_enabled(std::optional<std::string_view> vesk_mmcss) {
    if (!vesk_mmcss || vesk_mmcss->size() != 3) {
        return true;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return !(lower((*vesk_mmcss)[0]) == 'o' && lower((*vesk_mmcss)[1]) == 'f' &&
             lower((*vesk_mmcss)[2]) == 'f');
}

bool realtime_priority_enabled() {
    const auto value = env::get("VESK_MMCSS");
    return value ? realtime_priority_enabled(std::string_view(*value)) : true;
}

}  // namespace vesk::audio
