#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "audio/device_info.h"

namespace vesk::audio::wasapi {

// The thread "vesk-audio-default" of a stream opened on a default keyword: asks the system for the
// default endpoint of the stream's kind every interval and raises a flag once it is no longer the one the
// stream is on. Polling needs nothing from the system but the enumerator, which every audio service
// (and Wine's) answers.
class DefaultWatcher {
  public:
    explicit DefaultWatcher(DeviceKind kind, std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~DefaultWatcher();
    DefaultWatcher(const DefaultWatcher&) = delete;
    DefaultWatcher& operator=(const DefaultWatcher&) = delete;

    // The device the stream now runs on; forgets an earlier change.
    void watch(const std::string& device_id);
    // True once after the default moved away from the watched device.
    bool take_changed() { return changed_.exchange(false); }

  private:
    void run(std::stop_token stop);

    DeviceKind kind_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::string watched_;  // guarded by mutex_
    std::atomic<bool> changed_{false};
    std::jthread thread_;
};

}  // namespace vesk::audio::wasapi
