#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/tray_icon.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk::platform {

// The tray icon as a StatusNotifierItem on the session bus: the panel (its StatusNotifierWatcher) shows
// our pixmap and tooltip, draws the menu from the dbusmenu object and calls Activate on a left click.
class SniTray : public TrayIcon {
  public:
    static constexpr const char* kObjectPath = "/StatusNotifierItem";

    // Exports the item and registers it with the watcher; the error says why there is no icon.
    static std::expected<std::unique_ptr<SniTray>, std::string> create(GDBusConnection* bus,
                                                                       const std::string& menu_path,
                                                                       const std::string& tooltip,
                                                                       const RgbaImage& image,
                                                                       std::function<void()> on_activate);
    ~SniTray() override;
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    void set_image(const RgbaImage& image) override;
    void set_tooltip(const std::string& text) override;

    struct State;

  private:
    explicit SniTray(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vesk::platform
