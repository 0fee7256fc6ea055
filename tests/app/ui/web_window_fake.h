/*
 * Stands in for real web windows in tests: the factory hands out windows that only write down what
 * they are asked to do. The factory and its windows share one WebWindowRecord by reference, and
 * even the destructor writes to it, so the record must outlive them all.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/web_window.h"

namespace vesk::app::test {

// What the windows opened through `factory()` were given and asked to do.
struct WebWindowRecord {
    std::vector<WebWindowSpec> specs;
    std::vector<std::string> scripts;
    int presented = 0;
    int drags = 0;
    int destroyed = 0;
    // The next open fails with this.
    std::optional<WebWindowError> fail;
};

class FakeWebWindow : public WebWindow {
  public:
    explicit FakeWebWindow(WebWindowRecord& record) : record_(record) {}
    ~FakeWebWindow() override { ++record_.destroyed; }
    void run_script(const std::string& script) override { record_.scripts.push_back(script); }
    void present() override { ++record_.presented; }
    void start_drag() override { ++record_.drags; }

  private:
    WebWindowRecord& record_;
};

inline WebWindowFactory fake_factory(WebWindowRecord& record) {
    return [&record](WebWindowSpec spec) -> std::expected<std::unique_ptr<WebWindow>, WebWindowError> {
        record.specs.push_back(std::move(spec));
        // The spec is already recorded, so a refused open still shows in specs. Nothing clears
        // fail here: later opens fail too until the test resets it.
        if (record.fail) {
            return std::unexpected(*record.fail);
        }
        return std::make_unique<FakeWebWindow>(record);
    };
}

}  // namespace vesk::app::test
