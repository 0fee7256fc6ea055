#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace vesk::test {

// A desktop of a test's own (scripts/desktop-session in a folder of its own): an Xvfb display and a
// session bus that no other test shares, so hotkey grabs and the tray watcher's name never collide.
class DesktopSession {
  public:
    explicit DesktopSession(const std::filesystem::path& script);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return ok_; }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }

  private:
    std::filesystem::path script_;
    TempDir dir_;
    bool ok_ = false;
    std::string display_;
    std::string bus_address_;
};

}  // namespace vesk::test
