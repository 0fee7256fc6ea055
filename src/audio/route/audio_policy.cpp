/*
 * Converts between endpoint ids and the device interface paths the policy works with, and picks
 * running processes by executable name. Both path functions share the prefix and class constants
 * below, so an id wrapped by one comes back from the other. Nothing here keeps state.
 */
#include "audio/route/audio_policy.h"

#include "audio/route/route_names.h"

namespace vesk::audio {
namespace {

constexpr std::string_view kPathPrefix = R"(\\?\SWD#MMDEVAPI#)";
// KSCATEGORY_AUDIO render and capture device interface classes.
constexpr std::string_view kRenderSuffix = "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
constexpr std::string_view kCaptureSuffix = "#{2eef81be-33fa-4800-9670-1cd474972c3f}";

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
    // The size test comes first: the sizes are unsigned, so for a shorter text the subtraction
    // would wrap and substr would throw.
    return text.size() >= suffix.size() &&
           equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::string device_interface_path(RouteFlow flow, std::string_view device_id) {
    std::string path(kPathPrefix);
    path += device_id;
    path += flow == RouteFlow::Render ? kRenderSuffix : kCaptureSuffix;
    return path;
}

std::string device_id_from_path(std::string_view path) {
    if (path.starts_with(kPathPrefix)) {
        path.remove_prefix(kPathPrefix.size());
    }
    for (const std::string_view suffix : {kRenderSuffix, kCaptureSuffix}) {
        if (ends_with_ignoring_ascii_case(path, suffix)) {
            path.remove_suffix(suffix.size());
            break;
        }
    }
    return std::string(path);
}

// Several processes of one program are all kept, each with its own pid, in the order of `all`.
std::vector<RunningProcess> processes_named(const std::vector<RunningProcess>& all,
                                            std::span<const std::string> names) {
    std::vector<RunningProcess> named;
    for (const auto& p : all) {
        if (names_binary(names, p.executable)) {
            named.push_back(p);
        }
    }
    return named;
}

}  // namespace vesk::audio
