/*
 * Turns a stream's frame count and running time into the fraction of audio delivered, and words a
 * warning when a direction falls short. Capture and playback go through the same calculation and
 * threshold, and the warning shows both figures even when only one is low.
 */
#include "app/sample_loss.h"

#include <charconv>

#include <fmt/format.h>

#include "common/audio_constants.h"

namespace vesk::app {

namespace {

constexpr double kMinimumFraction = 1.0 - 0.02;

// "None", or "Some(<shortest decimal>)" with a fractional part always shown, as in Some(0.95) or Some(1.0).
std::string optional_text(std::optional<double> value) {
    if (!value) {
        return "None";
    }
    char buf[64];
    // Without a precision, std::to_chars writes the fewest digits that read back as the same
    // double, so 1.0 comes out as "1" and gets its ".0" below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::fixed);
    std::string number(buf, ec == std::errc() ? end : buf);
    if (number.find('.') == std::string::npos) {
        number += ".0";
    }
    return "Some(" + number + ")";
}

}  // namespace

std::optional<double> delivered_fraction(const audio::StreamStats& stats) {
    if (stats.elapsed_seconds < 1) {
        return std::nullopt;
    }
    // Example: 10 s and 500000000 ns make 10.5 s, so 504000 frames are expected at 48 kHz, and
    // 478800 delivered give 0.95.
    const double elapsed = static_cast<double>(stats.elapsed_seconds) + stats.elapsed_nanoseconds / 1e9;
    return static_cast<double>(stats.delivered_frames) / (elapsed * kSampleRateHz);
}

std::optional<std::string> sample_loss_warning(std::string_view direction_label,
                                               const audio::StreamStats& capture,
                                               const audio::StreamStats& playback) {
    const auto captured = delivered_fraction(capture);
    const auto played = delivered_fraction(playback);
    // No fraction counts as not low, so a stream under one second old never causes a warning
    // itself.
    const auto low = [](std::optional<double> f) { return f && *f < kMinimumFraction; };
    if (!low(captured) && !low(played)) {
        return std::nullopt;
    }
    return fmt::format("[{}] aviso: perda de amostras (captura {}, reprodução {})", direction_label,
                       optional_text(captured), optional_text(played));
}

}  // namespace vesk::app
