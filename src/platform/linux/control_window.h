#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/rgba_image.h"
#include "platform/tray_menu.h"

typedef struct _GtkWidget GtkWidget;

namespace vesk::platform {

// The tray's menu as a small window, for desktops with no panel to show the icon (stock GNOME): the icon's
// image and tooltip as its status line, then the menu's entries as buttons and check boxes, submenus as
// framed groups. A click only reports the item's tag; check marks change when the run says so. Closing it
// hides it. Lives on the loop's thread.
class ControlWindow {
  public:
    static constexpr const char* kTitle = "Falandro";

    ControlWindow(const std::vector<MenuEntry>& entries, std::function<void(std::uint32_t tag)> on_item);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    void set_status(const std::string& text);
    void set_image(const RgbaImage& image);
    void set_checked(std::uint32_t tag, bool checked);
    // Shows the window and raises it above the others.
    void present();
    bool visible() const;
    std::string status() const;

    GtkWidget* widget() const { return window_; }

  private:
    void add(GtkWidget* box, const MenuEntry& entry);
    static void on_clicked(GtkWidget* button, void* self);
    static void on_toggled(GtkWidget* button, void* self);

    std::function<void(std::uint32_t)> on_item_;
    GtkWidget* window_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* image_ = nullptr;
    GtkWidget* first_item_ = nullptr;
    std::map<std::uint32_t, GtkWidget*> checks_;  // by tag
    std::map<std::uint32_t, bool> checked_;       // the run's state of each check mark
    bool updating_ = false;                       // a check mark set by the run, not a click
};

}  // namespace vesk::platform
