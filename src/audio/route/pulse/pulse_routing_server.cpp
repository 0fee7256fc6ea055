/*
 * Turns libpulse's asynchronous calls into blocking methods that return a value or an error text.
 * A request hands a Listing on the caller's stack to a C callback, finish() drives the connection
 * until the operation ends, and the method then reads what the callback left. Stream events take
 * another path: the subscription callback queues them in events_ during whatever call drives the
 * connection, and wait_for_streams() hands them over. The connection, the queue and the cached
 * has_database_ answer have no lock, so one thread must make the calls. A lost connection is
 * replaced at the start of clients().
 */
#include "audio/route/pulse/pulse_routing_server.h"

#include <pulse/ext-stream-restore.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <thread>

#include "audio/platform_words.h"
#include "audio/route/app_router.h"
#include "audio/route/route_names.h"
#include "audio/route/route_thread.h"

namespace vesk::audio::pulse {
namespace {

// Serves as the limit for connecting and, through timeout_, for every single operation, so a
// method that runs several in a row, as streams() does, can block for a multiple of it.
constexpr auto kTimeout = std::chrono::milliseconds(5000);

// Folds a missing list and a missing key into an empty string, so callers have one case to test.
// The value is copied because libpulse's lists live only as long as the callback.
std::string property(const pa_proplist* props, const char* key) {
    const char* value = props != nullptr ? pa_proplist_gets(props, key) : nullptr;
    return value != nullptr ? value : "";
}

// Accepts the text only when all of it is a decimal number: "1234" gives 1234, while "1234x" stops
// early and an empty text fails to parse, so both give 0. Callers read 0 as unknown.
std::uint32_t pid_of(const pa_proplist* props) {
    const std::string text = property(props, PA_PROP_APPLICATION_PROCESS_ID);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return ec == std::errc() && end == text.data() + text.size() ? pid : 0;
}

// The userdata of the request callbacks, each filling only its own fields. The initial values
// stand for "no answer", so a callback that never ran cannot pass for a good reply.
struct Listing {
    bool failed = false;
    std::vector<RouteClient> clients;
    std::vector<std::pair<std::uint32_t, std::string>> devices;
    std::vector<RouteStream> streams;
    // Keeps the owning client's index at the same position as the stream, for the lookup in
    // streams(). The two vectors must grow together.
    std::vector<std::uint32_t> stream_clients;  // beside streams
    std::vector<RestoreEntry> entries;
    std::string default_sink;
    std::string default_source;
    bool success = false;
    // libpulse reports this same value when the extension cannot be asked, so one comparison
    // covers both no reply and a negative one.
    std::uint32_t version = PA_INVALID_INDEX;
};

// libpulse calls a list callback once per item with eol 0, then once more with a positive eol and
// no item; a negative eol means the listing failed. The other list callbacks follow the same
// pattern.
void on_client(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) {
        l->failed = true;
    } else if (eol == 0 && info != nullptr) {
        l->clients.push_back({info->index, pid_of(info->proplist),
                              property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)});
    }
}

// The index is kept beside the name because streams refer to their device by index, while moves
// and restore entries use names.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) {
        l->failed = true;
    } else if (eol == 0 && info != nullptr) {
        l->devices.emplace_back(info->index, info->name != nullptr ? info->name : "");
    }
}

// Fills the same vector as on_sink. Sinks and sources are numbered separately, so the two listings
// need a Listing each or equal indexes would clash.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) {
        l->failed = true;
    } else if (eol == 0 && info != nullptr) {
        l->devices.emplace_back(info->index, info->name != nullptr ? info->name : "");
    }
}

// Builds the part that playback and recording streams have in common; the caller adds the device,
// whose field differs between the two libpulse structs.
RouteStream stream_record(RouteFlow flow, std::uint32_t index, std::uint32_t client,
                          const pa_proplist* props) {
    RouteStream s;
    s.flow = flow;
    s.index = index;
    // libpulse gives PA_INVALID_INDEX as the client of a stream that no client owns, such as one
    // created by a loopback module.
    s.module_owned = client == PA_INVALID_INDEX;
    s.pid = pid_of(props);
    s.binary = property(props, PA_PROP_APPLICATION_PROCESS_BINARY);
    StreamIdentity identity;
    identity.cached_key = property(props, "module-stream-restore.id");
    identity.media_role = property(props, PA_PROP_MEDIA_ROLE);
    identity.application_id = property(props, PA_PROP_APPLICATION_ID);
    identity.application_name = property(props, PA_PROP_APPLICATION_NAME);
    identity.media_name = property(props, PA_PROP_MEDIA_NAME);
    s.restore_key = restore_key(flow, identity);
    return s;
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) {
        l->failed = true;
    } else if (eol == 0 && info != nullptr) {
        RouteStream s = stream_record(RouteFlow::Render, info->index, info->client, info->proplist);
        s.device = std::to_string(info->sink);  // an index until the names are known
        l->streams.push_back(std::move(s));
        // Must stay paired with the push above, or later streams would be matched with the wrong
        // client.
        l->stream_clients.push_back(info->client);
    }
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) {
        l->failed = true;
    } else if (eol == 0 && info != nullptr) {
        RouteStream s = stream_record(RouteFlow::Capture, info->index, info->client, info->proplist);
        s.device = std::to_string(info->source);
        l->streams.push_back(std::move(s));
        l->stream_clients.push_back(info->client);
    }
}

// Not a list: it is called once, with null info on failure. The names then stay empty, which
// default_device() reports as an error.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (info != nullptr) {
        l->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        l->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
    }
}

// Shared by the requests that return only an acknowledgement. A refusal still ends the operation
// normally, so callers have to read this flag as well as the result of finish().
void on_success(pa_context*, int success, void* userdata) {
    static_cast<Listing*>(userdata)->success = success != 0;
}

void on_restore_test(pa_context*, std::uint32_t version, void* userdata) {
    static_cast<Listing*>(userdata)->version = version;
}

void on_restore_entry(pa_context*, const pa_ext_stream_restore_info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) {
        l->failed = true;
    } else if (eol == 0 && info != nullptr) {
        RestoreEntry e;
        e.name = info->name != nullptr ? info->name : "";
        e.device = info->device != nullptr ? info->device : "";
        // The bound on PA_CHANNELS_MAX keeps the read inside libpulse's fixed arrays. Volumes and
        // positions are counted separately here and brought to one length in
        // write_restore_entry().
        for (unsigned i = 0; i < info->volume.channels && i < PA_CHANNELS_MAX; ++i) {
            e.volume.push_back(info->volume.values[i]);
        }
        for (unsigned i = 0; i < info->channel_map.channels && i < PA_CHANNELS_MAX; ++i) {
            e.positions.push_back(static_cast<std::uint8_t>(info->channel_map.map[i]));
        }
        e.mute = info->mute != 0;
        l->entries.push_back(std::move(e));
    }
}

// Unlike the other callbacks it gets the server object itself, since it stays registered between
// requests; it must be removed before that object goes away.
void on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    static_cast<PulseRoutingServer*>(userdata)->on_event(type, index);
}

// Puts device names in place of the indexes the stream listing gave.
void name_devices(std::vector<RouteStream>& streams, RouteFlow flow,
                  const std::vector<std::pair<std::uint32_t, std::string>>& devices) {
    for (auto& s : streams) {
        // Sink 3 and source 3 can both exist, so an index may be looked up only in the list of its
        // own flow.
        if (s.flow != flow) {
            continue;
        }
        // A failed parse leaves this value untouched, and no device has it as its index.
        std::uint32_t index = PA_INVALID_INDEX;
        std::from_chars(s.device.data(), s.device.data() + s.device.size(), index);
        // Cleared only after the parse has read it. With devices {1, "a"} and {3, "b"}, "3"
        // becomes "b"; an index that is not listed leaves the name empty.
        s.device.clear();
        for (const auto& [i, name] : devices) {
            if (i == index) {
                s.device = name;
            }
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<PulseRoutingServer>, std::string> PulseRoutingServer::connect(
    std::chrono::milliseconds timeout) {
    auto connection = PulseConnection::connect(timeout);
    if (!connection) {
        return std::unexpected(connection.error().text);
    }
    // The constructor is private, so make_unique cannot reach it. The object has its final heap
    // address before subscribe() hands that address to libpulse.
    std::unique_ptr<PulseRoutingServer> server(new PulseRoutingServer(std::move(*connection), timeout));
    if (auto ok = server->subscribe(); !ok) {
        return std::unexpected(ok.error());
    }
    return server;
}

PulseRoutingServer::PulseRoutingServer(std::unique_ptr<PulseConnection> connection,
                                       std::chrono::milliseconds timeout)
    : connection_(std::move(connection)), timeout_(timeout) {}

// Members are destroyed in reverse order, events_ before connection_, so an event delivered while
// the connection closes would reach a dead vector if the callback were still set.
PulseRoutingServer::~PulseRoutingServer() {
    if (connection_) {
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    }
}

void PulseRoutingServer::on_event(pa_subscription_event_type_t type, std::uint32_t index) {
    // The type packs the kind of event and the facility into one number. NEW is zero, so it can
    // only be recognized by comparing after the mask. Moving a stream is reported as a change, so
    // the router's own moves do not queue the stream again.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW) {
        return;
    }
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        events_.push_back({RouteFlow::Render, index});
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
        events_.push_back({RouteFlow::Capture, index});
    }
}

std::expected<void, std::string> PulseRoutingServer::subscribe() {
    pa_context* c = connection_->context();
    // Set before the subscription is requested, so that the first event already finds its
    // receiver.
    pa_context_set_subscribe_callback(c, on_subscription, this);
    Listing l;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    return finish(pa_context_subscribe(c, mask, on_success, &l));
}

void PulseRoutingServer::reconnect_if_lost() {
    if (connection_->alive()) {
        return;
    }
    // The server went away (a restart of PipeWire or PulseAudio): the next tick finds it again.
    auto fresh = PulseConnection::connect(timeout_);
    // The dead connection stays in place, so the caller's next operation fails and reports the
    // loss; a later call tries again.
    if (!fresh) {
        return;
    }
    // The old context must stop pointing at this object before it is replaced.
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    connection_ = std::move(*fresh);
    // The server that came back may be a different one, so it has to be asked again for the
    // stream-restore extension.
    has_database_.reset();
    (void)subscribe();
}

// Success means only that the operation ended in time. Whether the server agreed is in the
// Listing, as failed for listings and success for changes.
std::expected<void, std::string> PulseRoutingServer::finish(pa_operation* op) {
    // libpulse returns no operation when it cannot even send the request, for example on a context
    // that is not ready; the reason is then in the context's error.
    if (op == nullptr) {
        return std::unexpected(connection_->error_text());
    }
    if (!connection_->wait(op, timeout_)) {
        // Tells a lost server from a slow one, since both end the wait without a result. A timeout
        // of 5000 ms is printed as "5 s"; fractions of a second are dropped.
        if (!connection_->alive()) {
            return std::unexpected("sem conexão com o servidor de som (" + connection_->error_text() + ")");
        }
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
        return std::unexpected(std::string(platform_words::kAudioService) + " não respondeu em " +
                               std::to_string(s) + " s");
    }
    return {};
}

std::expected<std::vector<RouteClient>, std::string> PulseRoutingServer::clients() {
    reconnect_if_lost();
    Listing l;
    if (auto ok = finish(pa_context_get_client_info_list(connection_->context(), on_client, &l)); !ok) {
        return std::unexpected(ok.error());
    }
    if (l.failed) {
        return std::unexpected(connection_->error_text());
    }
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(l.clients);
}

std::expected<std::vector<std::pair<std::uint32_t, std::string>>, std::string>
PulseRoutingServer::device_names(RouteFlow flow) {
    Listing l;
    pa_context* c = connection_->context();
    // The source list also holds the monitor source of each sink, so Capture is not limited to
    // microphones.
    auto ok = finish(flow == RouteFlow::Render ? pa_context_get_sink_info_list(c, on_sink, &l)
                                               : pa_context_get_source_info_list(c, on_source, &l));
    if (!ok) {
        return std::unexpected(ok.error());
    }
    if (l.failed) {
        return std::unexpected(connection_->error_text());
    }
    return std::move(l.devices);
}

// Takes five listings in a row, which are not one snapshot: a device or client that appears after
// its own listing is missing when the streams are matched, and its streams keep an empty name or
// their own process properties.
std::expected<std::vector<RouteStream>, std::string> PulseRoutingServer::streams() {
    const auto sinks = device_names(RouteFlow::Render);
    if (!sinks) {
        return std::unexpected(sinks.error());
    }
    const auto sources = device_names(RouteFlow::Capture);
    if (!sources) {
        return std::unexpected(sources.error());
    }
    const auto known = clients();
    if (!known) {
        return std::unexpected(known.error());
    }
    // One Listing takes both requests, so playback streams come first and recording streams after
    // them, and failed needs checking only once.
    Listing l;
    pa_context* c = connection_->context();
    if (auto ok = finish(pa_context_get_sink_input_info_list(c, on_sink_input, &l)); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = finish(pa_context_get_source_output_info_list(c, on_source_output, &l)); !ok) {
        return std::unexpected(ok.error());
    }
    if (l.failed) {
        return std::unexpected(connection_->error_text());
    }
    name_devices(l.streams, RouteFlow::Render, *sinks);
    name_devices(l.streams, RouteFlow::Capture, *sources);
    // A stream without the process properties of its own has those of its client.
    for (std::size_t i = 0; i < l.streams.size(); ++i) {
        auto& s = l.streams[i];
        // If either value is missing, both are replaced, so that the pid and the binary come from
        // the same source. A module's stream matches no client and stays as it is.
        if (s.pid != 0 && !s.binary.empty()) {
            continue;
        }
        for (const auto& client : *known) {
            if (client.index == l.stream_clients[i]) {
                s.pid = client.pid;
                s.binary = client.binary;
            }
        }
    }
    return std::move(l.streams);
}

// A stream may close between the listing and this call. The server then refuses the index, which
// arrives as success being false with the reason in the context's error.
std::expected<void, std::string> PulseRoutingServer::move(RouteFlow flow, std::uint32_t index,
                                                          const std::string& device) {
    Listing l;
    pa_context* c = connection_->context();
    auto ok = finish(flow == RouteFlow::Render
                         ? pa_context_move_sink_input_by_name(c, index, device.c_str(), on_success, &l)
                         : pa_context_move_source_output_by_name(c, index, device.c_str(), on_success, &l));
    if (!ok) {
        return std::unexpected(ok.error());
    }
    if (!l.success) {
        return std::unexpected(connection_->error_text());
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> PulseRoutingServer::devices(RouteFlow flow) {
    auto listed = device_names(flow);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<std::string> names;
    for (auto& [index, name] : *listed) {
        names.push_back(std::move(name));
    }
    return names;
}

std::expected<std::string, std::string> PulseRoutingServer::default_device(RouteFlow flow) {
    Listing l;
    if (auto ok = finish(pa_context_get_server_info(connection_->context(), on_server_info, &l)); !ok) {
        return std::unexpected(ok.error());
    }
    std::string name = flow == RouteFlow::Render ? l.default_sink : l.default_source;
    // Covers both a failed query, where the callback got no info, and a server that has no default
    // for this flow.
    if (name.empty()) {
        return std::unexpected(std::string("nenhum dispositivo padrão ") + platform_words::kSystemIn);
    }
    return name;
}

// The optional separates "not asked yet" from a known answer. A timeout on a live connection is
// stored as false; a lost connection stores nothing, so the next call asks again.
bool PulseRoutingServer::has_restore_database() {
    if (!has_database_) {
        Listing l;
        const bool answered =
            finish(pa_ext_stream_restore_test(connection_->context(), on_restore_test, &l)).has_value();
        // Asking again later would not change the answer within a run; a lost connection will.
        if (!answered && !connection_->alive()) {
            return false;
        }
        has_database_ = answered && l.version != PA_INVALID_INDEX;
    }
    return *has_database_;
}

std::expected<std::vector<RestoreEntry>, std::string> PulseRoutingServer::restore_entries() {
    Listing l;
    if (auto ok = finish(pa_ext_stream_restore_read(connection_->context(), on_restore_entry, &l)); !ok) {
        return std::unexpected(ok.error());
    }
    // A server without the extension ends up here, since the reading then finishes with a negative
    // eol.
    if (l.failed) {
        return std::unexpected(connection_->error_text());
    }
    return std::move(l.entries);
}

// Writes with PA_UPDATE_REPLACE, which overwrites the entry of the same name and keeps the others;
// PA_UPDATE_SET would clear the whole table first. The strings in info are borrowed from the
// entry, which outlives the call.
std::expected<void, std::string> PulseRoutingServer::write_restore_entry(const RestoreEntry& entry) {
    pa_ext_stream_restore_info info;
    std::memset(&info, 0, sizeof info);
    info.name = entry.name.c_str();
    // A null device means the entry holds no device preference, which is how on_restore_entry()
    // turned it into an empty string.
    info.device = entry.device.empty() ? nullptr : entry.device.c_str();
    pa_channel_map_init(&info.channel_map);
    pa_cvolume_init(&info.volume);
    // The map and the volume must have the same number of channels, so the shorter list decides:
    // two volumes with one position write one channel, and an empty list writes none.
    const std::size_t channels =
        std::min<std::size_t>({entry.volume.size(), entry.positions.size(), PA_CHANNELS_MAX});
    info.channel_map.channels = static_cast<std::uint8_t>(channels);
    info.volume.channels = static_cast<std::uint8_t>(channels);
    for (std::size_t i = 0; i < channels; ++i) {
        info.channel_map.map[i] = static_cast<pa_channel_position_t>(entry.positions[i]);
        info.volume.values[i] = entry.volume[i];
    }
    info.mute = entry.mute ? 1 : 0;
    Listing l;
    // Not applied now: the streams were already moved back; this is only what the next ones start with.
    if (auto ok = finish(pa_ext_stream_restore_write(connection_->context(), PA_UPDATE_REPLACE, &info, 1, 0,
                                                     on_success, &l));
        !ok) {
        return std::unexpected(ok.error());
    }
    if (!l.success) {
        return std::unexpected(connection_->error_text());
    }
    return {};
}

std::expected<void, std::string> PulseRoutingServer::delete_restore_entry(const std::string& name) {
    // libpulse takes no count here and finds the end of the list by the null pointer.
    const char* names[] = {name.c_str(), nullptr};
    Listing l;
    if (auto ok = finish(pa_ext_stream_restore_delete(connection_->context(), names, on_success, &l)); !ok) {
        return std::unexpected(ok.error());
    }
    if (!l.success) {
        return std::unexpected(connection_->error_text());
    }
    return {};
}

std::vector<StreamEvent> PulseRoutingServer::wait_for_streams(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Events may already be queued, because any earlier operation drives the same connection; the
    // call then returns at once.
    while (events_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!connection_->alive()) {
            // Nothing will come; the tick reports the lost server.
            std::this_thread::sleep_for(left);
            break;
        }
        // The rounding down above can leave 0 ms, which would poll without waiting. Other traffic
        // can also end an iteration early, so the loop checks the queue and the clock again.
        connection_->iterate(std::max(left, std::chrono::milliseconds(1)));
    }
    // The exchange leaves the member certainly empty, so no event is handed over twice.
    return std::exchange(events_, {});
}

}  // namespace vesk::audio::pulse

namespace vesk::audio {

// Supplies the server that run_routing() uses when its options bring no connect function.
std::expected<std::unique_ptr<RoutingServer>, AudioError> connect_system_routing_server() {
    auto server = pulse::PulseRoutingServer::connect(pulse::kTimeout);
    if (!server) {
        return std::unexpected(route_error("conexão", server.error()));
    }
    return std::unique_ptr<RoutingServer>(std::move(*server));
}

}  // namespace vesk::audio
