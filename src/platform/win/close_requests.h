#pragma once

#include <functional>
#include <memory>

namespace vesk::platform::win_backend {

// The system's requests to end the program: a close message to its windows (`taskkill` without /F), the
// end of the user's session (WM_QUERYENDSESSION, WM_ENDSESSION) and a console's Ctrl+C or closing. Each
// calls `on_quit`, as the menu's "Sair" does. Windows ends the process as soon as the session's last
// message is answered, so that answer waits (a few seconds at most) until this object goes away, which
// the run does once it has let go of its devices and files.
class CloseRequests {
  public:
    explicit CloseRequests(std::function<void()> on_quit);
    ~CloseRequests();
    CloseRequests(const CloseRequests&) = delete;
    CloseRequests& operator=(const CloseRequests&) = delete;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform::win_backend
