/*
 * Runs one capture or playback stream on a chosen device until it is stopped or fails.
 * run_session() builds a Session, opens it and then steps the connection's loop; audio, state
 * changes and device events all arrive as callbacks inside those steps. Captured blocks go to
 * CaptureShared, while playback requests are filled by the PlaybackPump. Callbacks cannot return
 * errors through the C library, so they leave the first one in Session::failure, which the loop
 * reads before its next step. re_resolve() looks the query up again on a fresh connection.
 */
#include "audio/pulse/pulse_session.h"

#include <algorithm>

#include "audio/device_matching.h"
#include "audio/platform_words.h"
#include "audio/pulse/pulse_connection.h"
#include "audio/pulse/pulse_devices.h"

namespace vesk::audio::pulse {
namespace {

// Both directions use one channel of 32-bit float, so a frame is a single sample of 4 bytes.
constexpr std::uint32_t kBytesPerFrame = sizeof(float);
constexpr std::size_t kPeriodFrames = kBlockSamples;  // the wake-up period
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
// A write later than this after the audio ran out is a gap, not jitter of the latency estimate.
constexpr auto kLateWrite = std::chrono::milliseconds(5);

// For a duration of 480 samples this gives 1920 bytes.
std::uint32_t bytes_for(std::chrono::microseconds d) {
    return static_cast<std::uint32_t>(to_samples(d)) * kBytesPerFrame;
}

}  // namespace

// One open of the device; every callback runs on the stream's audio thread, inside iterate().
struct PulseSessionSource::Session {
    // Owner and device are held by reference and must outlive the session; run_session() keeps it
    // as a local for that reason.
    PulseSessionSource& owner;
    const DeviceInfo& device;
    std::unique_ptr<PulseConnection> connection;
    pa_stream* stream = nullptr;
    bool ready = false;
    std::optional<AudioError> failure;
    // Stays invalid until the stream is ready, so no removal event can match before then.
    std::uint32_t device_index = PA_INVALID_INDEX;
    // Playback: when the last write ended and how long the device could play from it.
    std::optional<TimePoint> last_write_at;
    std::chrono::microseconds buffered_at_write{0};

    Session(PulseSessionSource& o, const DeviceInfo& d) : owner(o), device(d) {}
    ~Session() {
        if (stream != nullptr) {
            // The callbacks are cleared first because disconnecting changes the stream's state and
            // would call back into an object being destroyed. The stream is released here in the
            // body, before the connection member is destroyed and takes the context with it.
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_started_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (connection) {
            // The connection's destructor disconnects the context after this body, when other
            // members are already gone, so no callback may still point here.
            pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
            pa_context_set_state_callback(connection->context(), nullptr, nullptr);
        }
    }

    // The first error is kept, since a lost connection also brings down the stream, and the later
    // message would hide the cause.
    void fail(AudioError error) {
        if (!failure) {
            failure = std::move(error);
        }
    }

    static void on_context_state(pa_context* c, void* userdata) {
        auto* s = static_cast<Session*>(userdata);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            s->fail(server_error("conexão com o servidor de som perdida (" +
                                 std::string(pa_strerror(pa_context_errno(c))) + ")"));
        }
    }

    static void on_stream_state(pa_stream* st, void* userdata) {
        auto* s = static_cast<Session*>(userdata);
        switch (pa_stream_get_state(st)) {
            case PA_STREAM_READY:
                s->ready = true;
                // The server names devices by index in its events, so on_event needs this to
                // recognise its own.
                s->device_index = pa_stream_get_device_index(st);
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED: {
                const int err = pa_context_errno(pa_stream_get_context(st));
                // Before the stream was ready, this code means that the device does not exist,
                // which is reported with the user's query. After that, a failure means that a
                // working device was lost.
                if (!s->ready && err == PA_ERR_NOENTITY) {
                    s->fail(AudioError::not_found(s->owner.kind_, s->owner.query_));
                } else {
                    s->fail(server_error(s->ready ? "o dispositivo \"" + s->device.name +
                                                        "\" deixou de responder (" + pa_strerror(err) + ")"
                                                  : pa_strerror(err)));
                }
                break;
            }
            default:
                break;
        }
    }

    static void on_read(pa_stream* st, std::size_t, void* userdata) {
        auto* s = static_cast<Session*>(userdata);
        const void* data = nullptr;
        std::size_t nbytes = 0;
        // Empties the whole queue in one wake-up, as several fragments may have gathered since the
        // last.
        while (pa_stream_readable_size(st) > 0) {
            // Zero bytes means that the buffer is empty and there is nothing to drop. A hole is
            // different: it has a size but no data.
            if (pa_stream_peek(st, &data, &nbytes) < 0 || nbytes == 0) {
                return;
            }
            const auto now = Clock::now();
            if (data == nullptr) {
                // A hole in the recording: audio was lost before it reached us.
                s->owner.capture_->overruns.fetch_add(1);
            } else {
                s->owner.capture_->deliver(
                    std::span<const float>(static_cast<const float*>(data), nbytes / kBytesPerFrame), false,
                    now);
            }
            // The peeked memory is valid only until this call, so it must come after the delivery.
            // A hole has to be dropped too, or the next peek would return it again.
            pa_stream_drop(st);
        }
        s->publish_latency(st);
    }

    static void on_overflow(pa_stream*, void* userdata) {
        static_cast<Session*>(userdata)->owner.capture_->overruns.fetch_add(1);
    }

    static void on_started(pa_stream*, void* userdata) {
        static_cast<Session*>(userdata)->shared().mark_device_started(Clock::now());
    }

    // The server ran out of our audio. This thread hears of it only once it runs again, so the silence
    // lasted from when the last write ran out until now. After a stall the server's write request of the
    // same wake-up may be handled before its underflow notice; whichever comes first counts the gap, once.
    static void on_underflow(pa_stream*, void* userdata) {
        static_cast<Session*>(userdata)->count_starvation(Clock::now());
    }

    void count_starvation(TimePoint now) {
        if (!last_write_at) {
            return;
        }
        // A last write at 100 ms with 20 ms buffered ran out at 120 ms; noticed at 150 ms, that is
        // 30 ms of silence. Clearing last_write_at turns a second report of the same gap into a
        // no-op until the next write.
        const auto ran_out = *last_write_at + buffered_at_write;
        last_write_at.reset();
        owner.pump_->device_starved(std::chrono::duration_cast<std::chrono::microseconds>(now - ran_out));
    }

    static void on_write(pa_stream* st, std::size_t nbytes, void* userdata) {
        auto* s = static_cast<Session*>(userdata);
        s->write(st, nbytes);
    }

    // Serves one request of the server. The whole request shares one time stamp, and the pump
    // takes its input once, before the first block is produced.
    void write(pa_stream* st, std::size_t nbytes) {
        const auto now = Clock::now();
        // Asked for audio well after the last write ran out: the device played silence meanwhile. Counted
        // before the pump runs, so it is judged by what was playing when the audio stopped.
        if (last_write_at && now - (*last_write_at + buffered_at_write) > kLateWrite) {
            // With audio that ran out at 120 ms, a request at 123 ms is within the 5 ms margin,
            // but one at 130 ms counts as a 10 ms gap.
            count_starvation(now);
        }
        owner.pump_->take_input(now);
        // The server may hand out less memory than was asked for, so the request is filled piece
        // by piece. A rest smaller than a frame ends the loop.
        while (nbytes >= kBytesPerFrame) {
            void* data = nullptr;
            std::size_t size = nbytes;
            if (pa_stream_begin_write(st, &data, &size) < 0 || data == nullptr) {
                break;
            }
            // The memory may also be larger than the request. It is capped and then cut to whole
            // frames: 1023 bytes become 1020, or 255 samples.
            size = std::min(size, nbytes) / kBytesPerFrame * kBytesPerFrame;
            if (size == 0) {
                // Memory from begin_write must be either written or given back.
                pa_stream_cancel_write(st);
                break;
            }
            owner.pump_->produce(std::span<float>(static_cast<float*>(data), size / kBytesPerFrame), now);
            // Must get the very pointer that begin_write returned; the samples were produced
            // straight into the stream's memory, which saves a copy.
            if (pa_stream_write(st, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                break;
            }
            nbytes -= size;
        }
        owner.pump_->publish();
        if (const auto buffered = publish_latency(st)) {
            // The clock is read again because producing took time, and the latency was measured
            // just now. The two fields are set together, as count_starvation adds one to the
            // other.
            last_write_at = Clock::now();
            buffered_at_write = *buffered;
        }
    }

    // The server's own figure: for playback, how long a sample written now waits before it is heard; for
    // capture, how long a sample waited between the device and our read. Timing updates are automatic.
    std::optional<std::chrono::microseconds> publish_latency(pa_stream* st) {
        pa_usec_t usec = 0;
        int negative = 0;
        // Fails until the first timing data has come from the server; the last published latency
        // then stays in place.
        if (pa_stream_get_latency(st, &usec, &negative) != 0) {
            return std::nullopt;
        }
        // A negative latency is published as zero.
        const std::chrono::microseconds latency(negative != 0 ? 0 : static_cast<std::int64_t>(usec));
        shared().set_latency(latency);
        return latency;
    }

    static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
        auto* s = static_cast<Session*>(userdata);
        if (info == nullptr) {
            return;
        }
        const char* name =
            s->owner.kind_ == DeviceKind::Capture ? info->default_source_name : info->default_sink_name;
        // A server event can have other causes than a new default, so the name is compared with
        // the open device. A real change ends the session with an error.
        if (name != nullptr && *name != '\0' && s->device.id != name) {
            s->fail(AudioError::backend(std::string("o dispositivo padrão ") + platform_words::kSystemOf +
                                        " mudou"));
        }
    }

    static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* userdata) {
        auto* s = static_cast<Session*>(userdata);
        // The event packs what it concerns and what happened into one number; the two masks take
        // them apart.
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const auto device_facility =
            s->owner.kind_ == DeviceKind::Capture ? PA_SUBSCRIPTION_EVENT_SOURCE : PA_SUBSCRIPTION_EVENT_SINK;
        if (facility == device_facility && type == PA_SUBSCRIPTION_EVENT_REMOVE && index == s->device_index &&
            index != PA_INVALID_INDEX) {
            s->fail(AudioError::backend("o dispositivo \"" + s->device.name + "\" foi removido"));
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && s->owner.follows_default_) {
            // The event does not say what changed, so the server is asked. The reply is left to a
            // later loop step, since the loop cannot be run from inside its own callback. Dropping
            // our reference does not cancel the request.
            if (pa_operation* op = pa_context_get_server_info(c, on_server_info, s)) {
                pa_operation_unref(op);
            }
        }
    }

    // Success means only that the stream was requested. Whether it becomes ready or fails shows up
    // in on_stream_state during later steps of the loop.
    std::expected<void, AudioError> open() {
        auto c = PulseConnection::connect(kConnectTimeout, &owner.shared().stop);
        if (!c) {
            return std::unexpected(c.error());
        }
        connection = std::move(*c);
        pa_context* ctx = connection->context();
        // No state change can slip by between connecting and this line, because the loop does not
        // run in between.
        pa_context_set_state_callback(ctx, on_context_state, this);
        pa_context_set_subscribe_callback(ctx, on_event, this);
        auto mask = static_cast<pa_subscription_mask_t>(
            (owner.kind_ == DeviceKind::Capture ? PA_SUBSCRIPTION_MASK_SOURCE : PA_SUBSCRIPTION_MASK_SINK) |
            PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) {
            pa_operation_unref(op);
        }

        // The program's own format, whatever the device uses; the server converts the rate and
        // channels.
        const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE, .rate = kSampleRateHz, .channels = 1};
        pa_channel_map map;
        pa_channel_map_init_mono(&map);
        stream = pa_stream_new(
            ctx, owner.kind_ == DeviceKind::Capture ? "Falandro (captura)" : "Falandro (reprodução)", &spec,
            &map);
        if (stream == nullptr) {
            return std::unexpected(server_error(connection->error_text()));
        }
        pa_stream_set_state_callback(stream, on_stream_state, this);
        // DONT_MOVE keeps the server from shifting the stream to another device, so that a removal
        // ends the session. The two timing flags let publish_latency answer at once from
        // interpolated data, without a round trip. ADJUST_LATENCY lets the server tune the
        // device's own latency to the sizes requested below.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                           PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        const std::uint32_t period = static_cast<std::uint32_t>(kPeriodFrames) * kBytesPerFrame;
        pa_buffer_attr attr{};
        int rc = 0;
        if (owner.kind_ == DeviceKind::Capture) {
            pa_stream_set_read_callback(stream, on_read, this);
            pa_stream_set_overflow_callback(stream, on_overflow, this);
            // Room for at least four periods, so a few late wake-ups do not lose audio. The
            // fragment size asks for one wake-up per period.
            attr.maxlength = std::max(bytes_for(owner.buffer_), 4 * period);
            attr.fragsize = period;
            // The largest value leaves a field to the server; these three concern playback only.
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            rc = pa_stream_connect_record(stream, device.id.c_str(), &attr, flags);
        } else {
            pa_stream_set_write_callback(stream, on_write, this);
            pa_stream_set_started_callback(stream, on_started, this);
            pa_stream_set_underflow_callback(stream, on_underflow, this);
            const std::uint32_t buffer = std::max(bytes_for(owner.buffer_), period);
            // A fill of zero means that the whole buffer is kept full.
            const std::uint32_t fill = owner.fill_.count() == 0 ? buffer : bytes_for(owner.fill_);
            // At least two periods, so one can play while the next is written, but never more than
            // the buffer. With a period of 1920 bytes, a buffer of 9600 and a fill of 1000, the
            // target is 3840; with a buffer of 1920 it is 1920.
            const std::uint32_t target = std::clamp(std::max(fill, 2 * period), kBytesPerFrame, buffer);
            attr.maxlength = std::max(buffer, target);
            attr.tlength = target;
            attr.minreq = std::min(period, target);
            // Playback begins once one request's worth is queued, instead of waiting for the full
            // target.
            attr.prebuf = attr.minreq;
            attr.fragsize = static_cast<std::uint32_t>(-1);
            rc = pa_stream_connect_playback(stream, device.id.c_str(), &attr, flags, nullptr, nullptr);
        }
        // Catches only requests refused on the spot; a device missing on the server is reported
        // later through the stream state.
        if (rc < 0) {
            return std::unexpected(server_error(connection->error_text()));
        }
        return {};
    }

    StreamShared& shared() { return owner.shared(); }
};

// Leaves playback_ and pump_ empty; open() installs only the capture callbacks for this kind.
// follows_default_ reads the member query_, as the parameter has been moved from.
PulseSessionSource::PulseSessionSource(std::string query, std::shared_ptr<CaptureShared> shared,
                                       const StreamOptions& options)
    : kind_(DeviceKind::Capture),
      query_(std::move(query)),
      follows_default_(is_default_keyword(query_)),
      capture_(std::move(shared)),
      buffer_(effective_capture_buffer(options)) {}

// Leaves capture_ empty. The pump is built on *playback_, so shared must not be null.
PulseSessionSource::PulseSessionSource(std::string query, std::shared_ptr<PlaybackShared> shared,
                                       const StreamOptions& options)
    : kind_(DeviceKind::Playback),
      query_(std::move(query)),
      follows_default_(is_default_keyword(query_)),
      playback_(std::move(shared)),
      pump_(std::make_unique<PlaybackPump>(*playback_)),
      buffer_(options.buffer),
      fill_(effective_render_fill(options)) {}

PulseSessionSource::~PulseSessionSource() = default;

// Each constructor sets one of the two pointers, so the other is the right one when capture_ is
// empty. The casts give both branches a common type.
StreamShared& PulseSessionSource::shared() {
    return capture_ ? static_cast<StreamShared&>(*capture_) : static_cast<StreamShared&>(*playback_);
}

// Blocks until a stop, which returns success, or a failure, which returns its error. The caller
// learns of a working stream through opened(), called at most once.
std::expected<void, AudioError> PulseSessionSource::run_session(const DeviceInfo& device,
                                                                const std::function<void()>& opened) {
    Session session(*this, device);
    if (auto ok = session.open(); !ok) {
        return ok;
    }
    bool announced = false;
    while (!shared().stop.load()) {
        // Checked before the announcement, so a stream that became ready and failed within one
        // step is never announced.
        if (session.failure) {
            return std::unexpected(*session.failure);
        }
        if (session.ready && !announced) {
            announced = true;
            opened();
        }
        // Each step waits at most 50 ms, which bounds how long a stop goes unnoticed while the
        // device is silent.
        session.connection->iterate(std::chrono::milliseconds(50));
    }
    return {};
}

// An unreachable server, a failed listing and a query without a match all give an empty result, so
// the caller cannot tell them apart.
std::optional<DeviceInfo> PulseSessionSource::re_resolve() {
    // A stop must not wait for a server that accepts connections but never answers.
    auto connection = PulseConnection::connect(kConnectTimeout, &shared().stop);
    if (!connection) {
        return std::nullopt;
    }
    auto devices = list_devices(**connection, kind_, kConnectTimeout);
    if (!devices) {
        return std::nullopt;
    }
    auto found = resolve_in(*devices, kind_, query_);
    return found ? std::optional<DeviceInfo>(std::move(*found)) : std::nullopt;
}

}  // namespace vesk::audio::pulse
