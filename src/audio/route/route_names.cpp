/*
 * Cleans and compares configured program names and derives the key under which the server
 * remembers a stream, all as functions without state.
 */
#include "audio/route/route_names.h"

#include "common/text.h"

namespace vesk::audio {

std::vector<std::string> route_names(std::span<const std::string> configured) {
    std::vector<std::string> names;
    for (const auto& name : configured) {
        const std::string_view trimmed = text::trim(name);
        if (!trimmed.empty()) {
            names.emplace_back(trimmed);
        }
    }
    return names;
}

// Only A to Z are folded, so "Zoom" equals "zoom" while accented letters in UTF-8 must match byte
// for byte.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool names_binary(std::span<const std::string> names, std::string_view binary) {
    // An empty binary means the process is unknown. Without this check, a blank configured name,
    // trimmed to nothing, would match it.
    if (binary.empty()) {
        return false;
    }
    for (const auto& name : names) {
        if (equal_ignoring_ascii_case(text::trim(name), binary)) {
            return true;
        }
    }
    return false;
}

// The first property that is set wins, so the order of the tests matters: a playback stream with
// role "phone" and name "Zoom" gives "sink-input-by-media-role:phone".
std::string restore_key(RouteFlow flow, const StreamIdentity& identity) {
    if (!identity.cached_key.empty()) {
        return identity.cached_key;
    }
    const std::string prefix = flow == RouteFlow::Render ? "sink-input" : "source-output";
    if (!identity.media_role.empty()) {
        return prefix + "-by-media-role:" + identity.media_role;
    }
    if (!identity.application_id.empty()) {
        return prefix + "-by-application-id:" + identity.application_id;
    }
    if (!identity.application_name.empty()) {
        return prefix + "-by-application-name:" + identity.application_name;
    }
    if (!identity.media_name.empty()) {
        return prefix + "-by-media-name:" + identity.media_name;
    }
    return {};
}

}  // namespace vesk::audio
