#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/hotkey_service.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk::platform {

// Global hotkeys through the desktop portal's GlobalShortcuts interface, the one way a Wayland session
// lets a program have them. Each combination gets a session of its own, because the portal binds a
// session's shortcuts only once; the desktop may ask the user to confirm or change the key, and
// answers through the portal's Response signal. Activations reach the handler on the loop's context
// (the thread-default context when the service is opened).
class PortalHotkeys : public HotkeyService {
  public:
    // Fails when no portal on `bus` offers global shortcuts. `answer_wait` bounds each wait for the
    // portal's answer (the desktop may be showing the user a dialog meanwhile).
    static std::expected<std::unique_ptr<PortalHotkeys>, std::string> open(
        GDBusConnection* bus, std::function<void(std::uint32_t id, bool pressed)> on_hotkey,
        std::chrono::milliseconds answer_wait = std::chrono::seconds(25));
    ~PortalHotkeys() override;
    PortalHotkeys(const PortalHotkeys&) = delete;
    PortalHotkeys& operator=(const PortalHotkeys&) = delete;

    std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;

    struct State;

  private:
    explicit PortalHotkeys(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The combination as the shortcuts of a desktop portal are written ("CTRL+ALT+t"); nothing when the key
// has no name there, and the desktop is then left to ask the user for one.
std::optional<std::string> portal_trigger(const Hotkey& hotkey);

}  // namespace vesk::platform
