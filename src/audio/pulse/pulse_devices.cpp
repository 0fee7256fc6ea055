/*
 * Lists the server's playback or capture devices as DeviceInfo records. A Listing travels as
 * userdata through two requests in turn: the first stores the name of the default device, the
 * second appends one record per device. Once both are complete, the default is marked by comparing
 * ids. The short overload does the same on a connection that it opens and closes itself.
 */
#include "audio/pulse/pulse_devices.h"

#include <string>

#include "audio/platform_words.h"

namespace vesk::audio::pulse {
namespace {

struct Listing {
    // Must be set before the server is asked, since on_server_info picks the default source or
    // sink by it.
    DeviceKind kind = DeviceKind::Capture;
    std::string default_name;
    std::vector<DeviceInfo> devices;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (info != nullptr) {
        const char* name =
            l->kind == DeviceKind::Capture ? info->default_source_name : info->default_sink_name;
        l->default_name = name != nullptr ? name : "";
    }
}

// A device without a description is shown under its id. An invalid sample spec leaves the rate and
// channels at the record's initial values.
DeviceInfo record(const char* name, const char* description, const pa_sample_spec& spec, DeviceKind kind) {
    DeviceInfo d;
    d.id = name != nullptr ? name : "";
    d.name = description != nullptr && *description != '\0' ? description : d.id;
    if (pa_sample_spec_valid(&spec) != 0) {
        d.sample_rate_hz = spec.rate;
        d.channels = spec.channels;
    }
    d.kind = kind;
    return d;
}

// Runs once per sink and then once more with a non-zero eol, which brings no device.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol == 0 && info != nullptr) {
        static_cast<Listing*>(userdata)->devices.push_back(
            record(info->name, info->description, info->sample_spec, DeviceKind::Playback));
    }
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    // A monitor is the other face of a sink, not a capture device of its own.
    if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
        static_cast<Listing*>(userdata)->devices.push_back(
            record(info->name, info->description, info->sample_spec, DeviceKind::Capture));
    }
}

AudioError no_answer(std::chrono::milliseconds timeout) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return AudioError::backend(std::string(platform_words::kAudioService) + " não respondeu em " +
                               std::to_string(s) + " s ao listar os dispositivos");
}

}  // namespace

// Each of the two waits gets the full time-out, so a call can last twice as long: up to 10 s for
// 5000 ms.
std::expected<std::vector<DeviceInfo>, AudioError> list_devices(PulseConnection& connection, DeviceKind kind,
                                                                std::chrono::milliseconds timeout) {
    Listing listing;
    listing.kind = kind;
    if (!connection.wait(pa_context_get_server_info(connection.context(), on_server_info, &listing),
                         timeout)) {
        // If the connection is still good, the failure is reported as a server that did not
        // answer; otherwise the context's own error says why it broke.
        return std::unexpected(connection.alive() ? no_answer(timeout)
                                                  : server_error(connection.error_text()));
    }
    // The two requests hand over different info types, so each needs its own callback.
    pa_operation* op = kind == DeviceKind::Capture
                           ? pa_context_get_source_info_list(connection.context(), on_source, &listing)
                           : pa_context_get_sink_info_list(connection.context(), on_sink, &listing);
    if (!connection.wait(op, timeout)) {
        return std::unexpected(connection.alive() ? no_answer(timeout)
                                                  : server_error(connection.error_text()));
    }
    for (auto& d : listing.devices) {
        // The empty check matters because a device without a name has an empty id, which would
        // equal an unknown default. If the default source is a monitor, no capture device is
        // marked, as monitors are not in the list.
        d.is_default = !listing.default_name.empty() && d.id == listing.default_name;
    }
    // A member of a local is not moved implicitly on return; without the move the whole vector
    // would be copied.
    return std::move(listing.devices);
}

// Connecting adds a third time-out to the two of the overload above.
std::expected<std::vector<DeviceInfo>, AudioError> list_devices(DeviceKind kind,
                                                                std::chrono::milliseconds timeout) {
    auto connection = PulseConnection::connect(timeout);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    return list_devices(**connection, kind, timeout);
}

}  // namespace vesk::audio::pulse
