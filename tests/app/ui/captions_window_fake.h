#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/captions_window.h"

namespace vesk::app::test {

// What the native captions windows opened through `native_opener()` were given and asked to do.
struct CaptionsWindowRecord {
    std::vector<platform::CaptionsWindowOptions> options;
    std::vector<platform::CaptionsContent> shown;
    int presented = 0;
    int drags = 0;
    int destroyed = 0;
    // Every window opened next says it could not be kept out of screen capture, with this.
    std::optional<std::string> capture_refusal;
    // The next open fails with this.
    std::optional<std::string> fail;
};

class FakeCaptionsWindow : public platform::CaptionsWindow {
  public:
    explicit FakeCaptionsWindow(CaptionsWindowRecord& record)
        : record_(record), refusal_(record.capture_refusal) {}
    ~FakeCaptionsWindow() override { ++record_.destroyed; }
    void show(const platform::CaptionsContent& content) override { record_.shown.push_back(content); }
    void present() override { ++record_.presented; }
    void start_drag() override { ++record_.drags; }
    std::optional<std::string> capture_refusal() const override { return refusal_; }

  private:
    CaptionsWindowRecord& record_;
    std::optional<std::string> refusal_;
};

inline platform::CaptionsWindowOpener native_opener(CaptionsWindowRecord& record) {
    return [&record](platform::CaptionsWindowOptions options)
               -> std::expected<std::unique_ptr<platform::CaptionsWindow>, std::string> {
        record.options.push_back(std::move(options));
        if (record.fail) {
            return std::unexpected(*record.fail);
        }
        return std::make_unique<FakeCaptionsWindow>(record);
    };
}

}  // namespace vesk::app::test
