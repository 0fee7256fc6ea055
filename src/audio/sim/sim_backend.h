#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/audio_format.h"
#include "common/time_source.h"

namespace vesk::audio::sim {

class SimCore;

// In-memory devices and streams on a clock the caller drives. Devices are scripted (names, ids, rates,
// defaults, loss and return); advance() moves the clock in 10 ms device periods, during which every
// capture stream receives what was fed to its device (silence when nothing was) and every playback
// stream's output is recorded on its device. Each stream runs the real StreamRunner on this clock: a lost
// device ends the session, counts a device failure and is reopened by name after the usual back-off; a
// stream opened on a default keyword follows the default device.
//
// Thread-safe: tests may drive the clock from one thread while pipelines read and write from others, or
// let run_realtime() advance it with the wall clock. Whoever else waits on clock() (a pipeline) is woken
// by advance() as on the real clock.
class SimBackend : public AudioBackend {
  public:
    static constexpr std::chrono::microseconds kPeriod{10'000};

    SimBackend();
    ~SimBackend() override;
    SimBackend(const SimBackend&) = delete;
    SimBackend& operator=(const SimBackend&) = delete;

    // --- AudioBackend
    std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind) override;
    std::expected<std::unique_ptr<CaptureStream>, AudioError> open_capture(
        std::string_view device_name, const StreamOptions& options) override;
    std::expected<std::unique_ptr<PlaybackStream>, AudioError> open_playback(
        std::string_view device_name, const StreamOptions& options) override;

    // --- Devices. Adding a device whose id exists replaces it (keeping its place in the list).
    void add_device(const DeviceInfo& device);
    // The device disappears; streams on it lose their session.
    void remove_device(std::string_view id);
    // Makes the device the default of its kind (the previous default loses the flag).
    void set_default(std::string_view id);
    // While set, listing devices of that kind fails with this backend text.
    void fail_listing(DeviceKind kind, std::optional<std::string> text);
    // The next device session opened on this id fails with this backend text.
    void fail_next_open(std::string_view id, std::string text);

    // --- Audio
    void feed(std::string_view capture_id, std::span<const float> samples);
    // Everything played on the device since the last call (at most the last 60 s).
    std::vector<float> take_output(std::string_view playback_id);

    // --- Clock
    TimePoint now() const;
    ManualTimeSource& clock() const;
    // Runs whole periods; a remainder shorter than a period is kept for the next call. Each period wakes
    // the waits it passes and returns once every stream thread has acted on it (reopened, or counted a lost
    // session and begun its back-off).
    void advance(std::chrono::microseconds duration);
    // Waits (on the wall clock, at most `limit`) until every capture stream's reader has taken all that was
    // delivered and waits for more: the pipeline has caught up with the clock. False when it had not.
    bool settle_readers(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    // Advances the clock with the wall clock from a background thread until stop_realtime() or the end.
    void run_realtime();
    void stop_realtime();

    // Number of streams currently open (for checks that a dropped stream is gone).
    std::size_t open_streams() const;

  private:
    std::shared_ptr<SimCore> core_;
};

}  // namespace vesk::audio::sim
