/*
 * Drops argv[0] from the arguments, allowing for an argc of 0, and judges a desktop session by its
 * display variables.
 */
#include "platform/program_start.h"

#include "common/env.h"

namespace vesk::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void connect_standard_streams() {}

bool started_on_a_desktop() {
    return env::get_nonblank("DISPLAY") || env::get_nonblank("WAYLAND_DISPLAY");
}

}  // namespace vesk::platform
