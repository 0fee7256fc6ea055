#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/stream_stats.h"

namespace vesk::app {

// Delivered samples over the samples 48 kHz would have given in the stream's running time; nothing before
// the stream has run one whole second.
std::optional<double> delivered_fraction(const audio::StreamStats& stats);

// The log line for a direction whose capture or playback delivered less than 98 % of its samples, or
// nothing when both are fine.
std::optional<std::string> sample_loss_warning(std::string_view direction_label,
                                               const audio::StreamStats& capture,
                                               const audio::StreamStats& playback);

}  // namespace vesk::app
