/*
 * Starts a private desktop through the session script, reads its display and bus address from the
 * script's env output, and stops it on destruction.
 */
#include "support/desktop_session.h"

#include <sstream>

#include "support/process.h"

namespace vesk::test {

namespace {

ProcessOptions session_options(const TempDir& dir) {
    ProcessOptions o;
    // The same folder goes to start, env and stop, which ties the three runs to one session.
    o.env = {{"VESK_DESKTOP_DIR", (dir / "session").string()}};
    o.timeout = std::chrono::seconds(30);
    return o;
}

}  // namespace

DesktopSession::DesktopSession(const std::filesystem::path& script) : script_(script) {
    if (run_process(script_, {"start"}, session_options(dir_)).exit_code != 0) {
        return;
    }
    const auto env = run_process(script_, {"env"}, session_options(dir_));
    std::istringstream in(env.out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("export DISPLAY=")) {
            // 15 is the length of "export DISPLAY=", and 32 below that of the bus prefix.
            display_ = line.substr(15);
        } else if (line.starts_with("export DBUS_SESSION_BUS_ADDRESS=")) {
            bus_address_ = line.substr(32);
        }
    }
    ok_ = env.exit_code == 0 && !display_.empty() && !bus_address_.empty();
}

DesktopSession::~DesktopSession() {
    (void)run_process(script_, {"stop"}, session_options(dir_));
}

}  // namespace vesk::test
