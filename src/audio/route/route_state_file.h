#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/route/route_record.h"

namespace vesk::audio {

// "routing.state": one line "executable\tflow\tprevious\trouted\n" per record ("-" for no previous
// device), lines in ascending byte order, so that a later run can undo what a run that did not end left.
std::string format_route_state(std::span<const RouteRecord> records);

// The records of a state file's text. Lines with fewer than four fields or a flow other than "play" and
// "cap" are skipped; fields after the fourth are ignored.
std::vector<RouteRecord> parse_route_state(std::string_view text);

}  // namespace vesk::audio
