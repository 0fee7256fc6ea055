#include "platform/program_start.h"

namespace vesk::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void connect_standard_streams() {}

}  // namespace vesk::platform
