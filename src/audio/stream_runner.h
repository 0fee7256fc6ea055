#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_error.h"
#include "audio/device_info.h"
#include "audio/stream_shared.h"
#include "common/time_source.h"

namespace vesk::audio {

// What a backend supplies to run a stream: device sessions and the re-resolution of the user's query.
// Both are called on the stream's audio thread only.
class SessionSource {
  public:
    virtual ~SessionSource() = default;

    // One open of the device: calls opened() once the device runs, then returns when the session ends,
    // with nothing when the stream's stop flag ended it, or with the error that ended it.
    virtual std::expected<void, AudioError> run_session(const DeviceInfo& device,
                                                        const std::function<void()>& opened) = 0;
    // The device the user's query names now, or nothing when it names none.
    virtual std::optional<DeviceInfo> re_resolve() = 0;
};

struct RunnerSettings {
    std::chrono::milliseconds open_timeout{8000};
    bool realtime_priority = true;  // raise the audio thread (VESK_MMCSS may still say no)
    // The open time-out and the reopen waits are measured on it.
    TimeSource* clock = &steady_time();
};

// The audio thread "vesk-audio" of one stream: runs device sessions until the stream stops, reopening
// after a failure with a growing delay (200 ms doubling, at most 2 s) and re-finding the device by name.
// The first session must succeed for start() to succeed; later failures count as device failures.
class StreamRunner {
  public:
    static std::expected<std::unique_ptr<StreamRunner>, AudioError> start(
        std::shared_ptr<StreamShared> shared, std::unique_ptr<SessionSource> source, DeviceInfo device,
        const RunnerSettings& settings);
    // Stops the thread and waits for it.
    ~StreamRunner();
    StreamRunner(const StreamRunner&) = delete;
    StreamRunner& operator=(const StreamRunner&) = delete;

    struct State;

  private:
    explicit StreamRunner(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vesk::audio
