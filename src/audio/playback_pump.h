#pragma once

#include <memory>
#include <span>
#include <vector>

#include "audio/playout.h"
#include "audio/stream_shared.h"

namespace vesk::audio {

// The playback thread's side of a stream: at each device request it applies a clear and a new policy,
// drains the input ring into the playout queue, produces the samples with the gain ramp, copies them to
// the tap and publishes the figures. The backend only decides how many frames the device wants.
class PlaybackPump {
  public:
    static constexpr std::size_t kChunk =
        kFrameSamples;  // drained a frame at a time so the trim rule sees each

    explicit PlaybackPump(PlaybackShared& shared,
                          const PlayoutPolicy& initial = PlayoutPolicy::translating());

    // Steps before producing: clear marker, pending policy, input drain.
    void take_input(TimePoint now);
    // Produces out.size() samples for the device (call take_input first in the same pump).
    void produce(std::span<float> out, TimePoint now);
    // take_input + produce + publish, the usual order of one pump.
    void pump(std::span<float> out, TimePoint now);
    void publish();
    // The device went without audio for this long (see Playout::device_starved).
    void device_starved(std::chrono::microseconds gap);

    const Playout& playout() const { return playout_; }

  private:
    PlaybackShared& shared_;
    Playout playout_;
    void mix_cue(std::span<float> out);

    std::vector<float> chunk_;
    float applied_gain_ = 1.0f;
    std::shared_ptr<SampleRing> tap_;
};

}  // namespace vesk::audio
