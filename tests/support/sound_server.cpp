#include "support/sound_server.h"

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace vesk::test {

std::optional<std::string> pactl(const std::string& arguments) {
    const std::string command = "pactl " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 4096> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) {
        out.append(buf.data(), n);
    }
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> sound_server_unavailable() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || *server == '\0') {
        return std::string("PULSE_SERVER is not set (scripts/sound-server start, then eval its env)");
    }
    if (!pactl("info")) {
        return "the sound server at " + std::string(server) + " does not answer";
    }
    return std::nullopt;
}

}  // namespace vesk::test
