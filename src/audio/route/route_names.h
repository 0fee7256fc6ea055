#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/route/route_record.h"

namespace vesk::audio {

// The configured program names as they are compared: trimmed, empty ones left out.
std::vector<std::string> route_names(std::span<const std::string> configured);

// True when the binary equals one of the names ignoring ASCII letter case.
bool names_binary(std::span<const std::string> names, std::string_view binary);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The properties of a stream that decide its entry in the server's per-application memory.
struct StreamIdentity {
    std::string cached_key;  // module-stream-restore.id, when the server already set it
    std::string media_role;
    std::string application_id;
    std::string application_name;
    std::string media_name;
};

// The stream-restore key of a stream, as the server forms it ("sink-input-by-application-name:Zoom"),
// or empty when nothing identifies the stream.
std::string restore_key(RouteFlow flow, const StreamIdentity& identity);

}  // namespace vesk::audio
