/*
 * Makes the virtual cables on the sound server by loading modules, and takes them away again by
 * unloading those modules. Both operations open a connection of their own and drive asynchronous
 * server calls with wait, while small callbacks write each answer into a local passed as userdata.
 * Creation looks for each end among the server's devices first, so a repeated run loads just the
 * ends that are absent. Removal keeps no list from earlier runs: it recognises modules by their
 * name and by how their argument begins.
 */
#include <optional>
#include <string>

#include "audio/device_matching.h"
#include "audio/pulse/pulse_connection.h"
#include "audio/pulse/pulse_devices.h"
#include "audio/virtual_cables.h"
#include "common/text.h"

namespace vesk::audio {
namespace {

// Applies to each wait separately, so a call that makes several requests can last several times
// this long.
constexpr auto kTimeout = std::chrono::milliseconds(5000);

// Starts as invalid so that a callback that never ran reads as a failed load.
struct LoadResult {
    std::uint32_t index = PA_INVALID_INDEX;
};

void on_loaded(pa_context*, std::uint32_t index, void* userdata) {
    static_cast<LoadResult*>(userdata)->index = index;
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    if (info != nullptr) {
        auto* out = static_cast<std::string*>(userdata);
        *out = info->server_name != nullptr ? info->server_name : "";
        if (info->server_version != nullptr) {
            *out += std::string(" ") + info->server_version;
        }
    }
}

// The id of the device with that id or that name (ignoring case), if any.
std::optional<std::string> find_device(const std::vector<DeviceInfo>& devices, const std::string& id,
                                       const std::string& name) {
    // The id must match exactly, the name in any case; the first match in list order wins, so the
    // id returned may differ from the one asked for.
    const std::string lower = text::to_lower(name);
    for (const auto& d : devices) {
        if (d.id == id || text::to_lower(d.name) == lower) {
            return d.id;
        }
    }
    return std::nullopt;
}

std::expected<void, AudioError> load(pulse::PulseConnection& c, const char* module,
                                     const std::string& arguments) {
    LoadResult result;
    // A wait that succeeds only says the operation ended; a load the server refused ends too, and
    // shows in the index.
    if (!c.wait(pa_context_load_module(c.context(), module, arguments.c_str(), on_loaded, &result),
                kTimeout) ||
        result.index == PA_INVALID_INDEX) {
        return std::unexpected(AudioError::backend(std::string("não deu para carregar ") + module + " (" +
                                                   c.error_text() + ")"));
    }
    return {};
}

struct OwnModules {
    std::vector<std::uint32_t> sinks;
    std::vector<std::uint32_t> sources;
};

// The modules that made one of the program's cables, known by the device name each gave.
void on_module(pa_context*, const pa_module_info* info, int eol, void* userdata) {
    // A non-zero eol marks the end of the list or an error and carries no module; a module without
    // an argument cannot be matched.
    if (eol != 0 || info == nullptr || info->name == nullptr || info->argument == nullptr) {
        return;
    }
    auto* own = static_cast<OwnModules*>(userdata);
    const std::string_view name = info->name;
    const std::string_view argument = info->argument;
    for (const auto& cable : standard_cables()) {
        // The closing space keeps the id "cable1" from matching "sink_name=cable10 ...". It also
        // requires the name to come first, with something after it.
        if (name == "module-null-sink" && argument.starts_with("sink_name=" + cable.sink_id + " ")) {
            own->sinks.push_back(info->index);
        } else if (name == "module-remap-source" &&
                   argument.starts_with("source_name=" + cable.sink_id + "_out ")) {
            own->sources.push_back(info->index);
        }
    }
}

void on_unloaded(pa_context*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
}

}  // namespace

std::optional<std::string> cables_driver_notice() {
    return std::nullopt;
}

// Stops at the first failure; modules already unloaded stay gone, and another call lists what is
// left.
std::expected<int, AudioError> unload_virtual_cables() {
    auto connection = pulse::PulseConnection::connect(kTimeout);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    auto& c = **connection;
    OwnModules own;
    if (!c.wait(pa_context_get_module_info_list(c.context(), on_module, &own), kTimeout)) {
        return std::unexpected(pulse::server_error("lista de módulos (" + c.error_text() + ")"));
    }
    int unloaded = 0;
    // The capture ends first: each hears a render end's monitor.
    own.sources.insert(own.sources.end(), own.sinks.begin(), own.sinks.end());
    for (const std::uint32_t index : own.sources) {
        // Fresh for each module, so an earlier success cannot hide a later refusal.
        bool ok = false;
        if (!c.wait(pa_context_unload_module(c.context(), index, on_unloaded, &ok), kTimeout) || !ok) {
            return std::unexpected(pulse::server_error("não deu para retirar o módulo " +
                                                       std::to_string(index) + " (" + c.error_text() + ")"));
        }
        ++unloaded;
    }
    return unloaded;
}

std::expected<CablesResult, AudioError> ensure_virtual_cables() {
    auto connection = pulse::PulseConnection::connect(kTimeout);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    auto& c = **connection;
    CablesResult result;
    // The result is not checked: without an answer the server name stays empty and the cables are
    // still made.
    c.wait(pa_context_get_server_info(c.context(), on_server_info, &result.server_name), kTimeout);
    for (const auto& cable : standard_cables()) {
        // Listed again for each cable, so devices made for the one before are seen.
        auto sinks = pulse::list_devices(c, DeviceKind::Playback, kTimeout);
        if (!sinks) {
            return std::unexpected(sinks.error());
        }
        auto sources = pulse::list_devices(c, DeviceKind::Capture, kTimeout);
        if (!sources) {
            return std::unexpected(sources.error());
        }
        CableReport report{.label = cable.label};
        auto sink = find_device(*sinks, cable.sink_id, cable.input_name);
        if (!sink) {
            if (auto ok = load(c, "module-null-sink", null_sink_arguments(cable)); !ok) {
                return std::unexpected(ok.error());
            }
            // From here on sink names the real render end: a device found under the id "x" gives
            // the monitor "x.monitor", a new one uses the cable's own id.
            sink = cable.sink_id;
            report.input_created = true;
        }
        if (!find_device(*sources, cable.sink_id + "_out", cable.output_name)) {
            // The capture end hears whatever render end carries the cable's name.
            if (auto ok = load(c, "module-remap-source", remap_source_arguments(cable, *sink + ".monitor"));
                !ok) {
                return std::unexpected(ok.error());
            }
            report.output_created = true;
        }
        result.cables.push_back(report);
    }
    return result;
}

}  // namespace vesk::audio
