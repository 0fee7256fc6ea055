#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_error.h"
#include "audio/stream_stats.h"

namespace vesk::audio {

// 48 kHz mono float audio from one capture device. Survives device loss: while the device is gone, reads
// return 0 samples and the stream reopens it by itself. Dropping the stream stops its thread.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;

    // Appends every sample captured since the last read to dest and returns their count, waiting up to
    // timeout for the first one; 0 when none arrived in time. Stream closed once the audio thread ended.
    virtual std::expected<std::size_t, AudioError> read(std::vector<float>& dest,
                                                        std::chrono::milliseconds timeout) = 0;
    virtual StreamStats stats() const = 0;
    // How long a sample takes from the device to a read, as the sound server reports it; none when the
    // backend does not know.
    virtual std::optional<std::chrono::microseconds> latency() const = 0;
    // The display name of the device in use and the text of the last device failure (empty if none).
    virtual std::string device_name() const = 0;
    virtual std::string last_error() const = 0;
};

}  // namespace vesk::audio
