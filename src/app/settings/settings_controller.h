#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/keys/key_store.h"
#include "app/settings/settings_page.h"
#include "app/ui/web_window.h"
#include "common/app_log.h"

namespace vesk::app {

struct DeviceNames {
    std::vector<std::string> capture;
    std::vector<std::string> playback;
};

// The jobs and stores behind some of the page's requests. Each one is empty while this build does not
// have it; the page is then told so, never shown a success.
struct SettingsServices {
    std::function<void()> start_login;
    std::function<std::expected<void, std::string>()> forget_session;
    std::function<void()> start_update_check;
    std::function<void(const SettingsRequest::UpdateDownload&)> start_download;
    std::function<std::expected<void, std::string>(const std::string& url)> open_link;
    // Stores or clears the keys; answers which keys are stored afterwards.
    std::function<std::expected<StoredKeys, std::string>(const SettingsRequest::Keys&)> update_keys;
    std::function<StoredKeys()> stored_keys;
    // Whether a sign-in is saved on this computer, so that the page opens showing it.
    std::function<bool()> signed_in;
};

struct SettingsControllerDeps {
    AppLogPtr log;
    std::filesystem::path config_path;
    WebWindowFactory open_window;
    // Posts what the window tells to the run loop, which hands it back to on_signal().
    std::function<void(PageSignal)> post;
    // The display names of the devices (empty lists when listing fails).
    std::function<DeviceNames()> list_devices;
    // Opens the configuration file for editing when the window cannot be shown.
    std::function<void(const std::filesystem::path&)> open_file;
    SettingsServices services;
};

enum class SettingsOutcome : std::uint8_t { Continue, Restart };

// The settings window and its page's requests, on the run loop's thread. Replies to a closed window are
// dropped; the log lines are written in any case.
class SettingsController {
  public:
    explicit SettingsController(SettingsControllerDeps deps);
    // Stays where it is built: the window it opens calls back into it.
    SettingsController(const SettingsController&) = delete;
    SettingsController& operator=(const SettingsController&) = delete;

    // The tray's settings item: brings an open window to the front, or opens one with the configuration
    // as the file holds it now; when that fails, the file opens in a text editor instead.
    void open();
    bool is_open() const { return window_ != nullptr; }
    void close() { window_.reset(); }

    // What the window told: a request of the page, a close request, the page gone. Stale signals (from a
    // window closed since) are ignored.
    SettingsOutcome on_signal(const PageSignal& signal);
    // One request text of the page.
    SettingsOutcome on_message(std::string_view text);

    // Results of the background jobs started from the page.
    void on_login_saved();
    void on_login_not_saved(std::string_view error);
    void on_login_failed(std::string_view error);
    void on_update_check_failed(std::string_view error);
    void on_update_current();
    void on_update_available(const UpdateOffer& offer);
    void on_download_progress(double percent);
    void on_download_done(const std::filesystem::path& file);
    void on_download_failed(std::string_view error);

  private:
    // "window.VESK = ..." with the configuration as the file holds it now.
    std::string init_script_now() const;
    SettingsOutcome handle(const SettingsRequest::Save& save);
    void handle(const SettingsRequest::Keys& keys);
    void reply(const std::string& script);
    void status(bool ok, std::string_view text) { reply(settings_script::status(ok, text)); }
    void log(const std::string& line) const { deps_.log->line(line); }

    SettingsControllerDeps deps_;
    std::unique_ptr<WebWindow> window_;
    std::uint64_t window_id_ = 0;
    // The newest release the update check found in this run: the only thing a download may fetch.
    std::optional<UpdateOffer> offer_;
};

}  // namespace vesk::app
