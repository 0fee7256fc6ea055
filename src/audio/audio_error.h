#pragma once

#include <string>
#include <vector>

#include "audio/device_info.h"

namespace vesk::audio {

// Every failure of the audio layer. The display text is produced in one place, display_text().
struct AudioError {
    enum class Kind : std::uint8_t { NotFound, Ambiguous, StreamClosed, Backend };

    Kind kind = Kind::Backend;
    DeviceKind device_kind = DeviceKind::Capture;  // NotFound only
    std::string name;                              // the query, for NotFound and Ambiguous
    std::vector<std::string> candidates;           // Ambiguous only
    std::string text;                              // Backend only

    static AudioError not_found(DeviceKind kind, std::string name);
    static AudioError ambiguous(std::string name, std::vector<std::string> candidates);
    static AudioError stream_closed();
    static AudioError backend(std::string text);

    std::string display_text() const;

    bool operator==(const AudioError&) const = default;
};

}  // namespace vesk::audio
