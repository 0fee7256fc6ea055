#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

// A StatusNotifierWatcher for the tests, on the session bus at `bus_address`: it takes the
// watcher's name, records the items that register and lets a test read and drive them the way a panel
// does (properties, Activate, the dbusmenu layout and clicks).
class StatusNotifierWatcher {
  public:
    struct Item {
        std::string bus_name;
        std::string path;
    };
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> argb;  // as sent: A, R, G, B per pixel
    };
    struct MenuNode {
        int id = 0;
        std::string label;
        std::string type;         // "separator" or empty
        std::string toggle_type;  // "checkmark" or empty
        int toggle_state = -1;
        bool enabled = true;
        std::string children_display;
        std::vector<MenuNode> children;
    };

    explicit StatusNotifierWatcher(const std::string& bus_address);
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    // False when the bus could not be reached or the name is taken.
    bool ok() const;
    std::optional<Item> wait_for_item(std::chrono::milliseconds timeout);

    std::string tooltip(const Item& item) const;  // the tooltip's title
    Pixmap icon(const Item& item) const;
    void activate(const Item& item) const;
    MenuNode menu(const Item& item) const;
    void click(const Item& item, int id) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The menu entry with this label (searched in submenus too), or nullptr.
const StatusNotifierWatcher::MenuNode* find_entry(const StatusNotifierWatcher::MenuNode& root,
                                                  const std::string& label);

}  // namespace vesk::test
