/*
 * Polls the default endpoint on a separate thread and raises changed_ when its id differs from the
 * one given to watch(). While the flag is up no query is made; take_changed() or watch() lowers
 * it. A stop request cuts the wait short.
 */
#include "audio/wasapi/default_watcher.h"

#include "audio/wasapi/com_apartment.h"
#include "audio/wasapi/wasapi_devices.h"
#include "audio/wasapi/wasapi_format.h"
#include "common/win/wide.h"

namespace vesk::audio::wasapi {

DefaultWatcher::DefaultWatcher(DeviceKind kind, std::chrono::milliseconds interval)
    : kind_(kind), interval_(interval), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

DefaultWatcher::~DefaultWatcher() {
    thread_.request_stop();
    wake_.notify_all();
}

void DefaultWatcher::watch(const std::string& device_id) {
    const std::lock_guard lock(mutex_);
    watched_ = device_id;
    changed_ = false;
}

void DefaultWatcher::run(std::stop_token stop) {
    // Declared before the enumerator, so that the enumerator is released before the thread leaves
    // COM.
    const ComApartment com;
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (auto e = device_enumerator(); com.usable() && e) {
        enumerator = std::move(*e);
    }
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        wake_.wait_for(lock, stop, interval_, [] { return false; });
        if (stop.stop_requested() || !enumerator || watched_.empty() || changed_) {
            continue;
        }
        // The query runs unlocked so that watch() need not wait for it; comparing with watched_
        // again drops the answer if watch() named another device meanwhile.
        const std::string watched = watched_;
        lock.unlock();
        const std::string now_default = win::to_utf8(default_device_id(*enumerator.Get(), kind_));
        lock.lock();
        if (!now_default.empty() && now_default != watched && watched == watched_) {
            changed_ = true;
        }
    }
}

}  // namespace vesk::audio::wasapi
