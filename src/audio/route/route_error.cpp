/*
 * Builds the routing errors, putting the failed step in front of the system's text.
 */
#include "audio/route/route_error.h"

#include <fmt/format.h>

namespace vesk::audio {

AudioError route_error(std::string_view step, const std::string& text) {
    return AudioError::backend(fmt::format("roteamento por app ({}): {}", step, text));
}

}  // namespace vesk::audio
