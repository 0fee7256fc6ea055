#include "support/sound_server.h"

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

bool sound_server_is_pipewire() {
    const auto info = pactl("info");
    return info && info->find("on PipeWire") != std::string::npos;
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

PrivateSoundServer::PrivateSoundServer(const std::string& script, Cables cables, UserScript user_script) {
    std::string pattern = "/tmp/vesk-sound-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
        dir_ = pattern;
    }
    prefix_ = "VESK_SOUND_DIR=" + dir_ + (cables == Cables::Without ? " VESK_SOUND_CABLES=0 " : " ") +
              (user_script == UserScript::Read ? "VESK_SOUND_USER_SCRIPT=1 " : "") + script;
    if (const char* old = std::getenv("PULSE_SERVER")) {
        saved_ = old;
    }
    ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    start();
}

PrivateSoundServer::~PrivateSoundServer() {
    stop();
    if (saved_) {
        ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool PrivateSoundServer::start() {
    started_ = !dir_.empty() && std::system((prefix_ + " start >/dev/null 2>&1").c_str()) == 0;
    return started_;
}

void PrivateSoundServer::stop() {
    if (!dir_.empty()) {
        (void)std::system((prefix_ + " stop >/dev/null 2>&1").c_str());
    }
    started_ = false;
}

}  // namespace vesk::test

// libpulse recycles its packet and buffer memory between threads through lock-free free lists inside the
// library, which ThreadSanitizer cannot see (the library is not instrumented): every program that talks to
// the sound server from two threads gets reports from inside libpulse. Ours stay reported.
// Asio releases the last reference to a type-erased executor with a relaxed decrement and an acquire fence,
// and ThreadSanitizer does not model fences: freeing the executor then looks like a race with the other
// thread's decrement.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon-*.so\n"
           "race:libpulse.so.*\n"
           "race:libpulse-simple.so.*\n"
           "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
