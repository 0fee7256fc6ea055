#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_event.h"
#include "app/auth/account_session.h"
#include "app/captions/captions_controller.h"
#include "app/config.h"
#include "app/jobs/transcript_writer.h"
#include "app/run_pipelines.h"
#include "app/run_ui.h"
#include "app/settings/settings_controller.h"
#include "common/app_log.h"
#include "platform/event_channel.h"

namespace vesk::app {

enum class LoopAction : std::uint8_t { Continue, Exit, Restart };

// What the loop needs besides the configuration: the pieces it drives and the ways out of the process.
struct RunControllerDeps {
    AppLogPtr log;
    RunUi* ui = nullptr;
    RunPipelines* pipelines = nullptr;
    // Posts an event to the loop itself (the settings item at start).
    std::function<void(AppEvent)> post;
    // Starts the program again with "--restarted --config <path>".
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> restart;
    // Reads an environment variable (tests give their own).
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // Stops the routing thread and waits until the call programs are back on their devices.
    std::function<void()> stop_routing;
    // The monotonic clock of the transcript's times (steady_clock when empty).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Starts minutes for the newest transcript of a folder in the background, with GEMINI_API_KEY as the
    // environment has it; the result comes back as MinutesDone.
    std::function<void(const std::filesystem::path& folder, std::optional<std::string> api_key)> start_minutes;
    // Starts the translation test's job, which posts `TestDone` when it ends.
    std::function<void()> start_translation_test;
    // Opens the settings and captions windows; without one (no desktop) the settings item opens the file
    // and the captions item springs back.
    WebWindowFactory open_window;
    // The captions window the desktop draws itself, when it offers one (the captions page otherwise).
    platform::CaptionsWindowOpener open_captions_window;
    // The device names the settings page lists.
    std::function<DeviceNames()> list_devices;
    // The jobs and stores behind the settings page's requests.
    SettingsServices settings_services;
};

struct HotkeyRegistration {
    std::optional<std::uint32_t> id;  // nothing when the hotkey is not in use
    std::string label;                // the setting's text, or "o menu"
};

// The run loop's state and every handler, on the loop's thread only. Plain code: no window system, no
// sound server, so the behaviour is tested with a recording UI and scripted pipelines.
class RunController {
  public:
    RunController(std::filesystem::path config_path, Config config, RunControllerDeps deps,
                  HotkeyRegistration translate_hotkey, HotkeyRegistration mute_hotkey, bool headphones_known);
    // The windows' handlers point back at the controller.
    RunController(const RunController&) = delete;
    RunController& operator=(const RunController&) = delete;

    // The first event of the loop: tray icon, captions, the settings window asked for by the environment.
    void on_loop_start();
    LoopAction handle(const AppEvent& event);
    // Leaves the run: metrics, the farewell line, icon, pipelines, and the restart when asked. Returns the
    // exit code.
    int leave(LoopAction how);

    // The run's transcript, fed from the pipelines' text and flushed when the run leaves.
    void set_transcript(std::unique_ptr<TranscriptWriter> writer) { transcript_ = std::move(writer); }

    const std::optional<std::string>& status_notice() const { return notice_; }
    const MenuModel& menu() const { return menu_; }
    const SettingsController& settings() const { return settings_; }
    const CaptionsController& captions() const { return captions_; }

  private:
    void toggle_translation();
    void toggle_muting();
    void refresh_tray();
    void on_pipeline(const pipeline::DirectedEvent& event);
    void on_minutes_done(const MinutesDone& done);
    std::chrono::steady_clock::time_point now() const;
    void on_quick_phrases(const QuickPhrasesReady& ready);
    void start_translation_test();
    void on_test_done(const TestDone& done);
    LoopAction on_menu(MenuItem item);
    LoopAction change_profile_or_mode(MenuItem item);
    bool translating() const;
    void set_captions_checked(bool on);
    SettingsControllerDeps settings_deps();
    CaptionsControllerDeps captions_deps();
    void log(const std::string& line) const { deps_.log->line(line); }

    std::filesystem::path config_path_;
    std::filesystem::path log_path_;
    Config config_;
    RunControllerDeps deps_;
    HotkeyRegistration translate_hotkey_;
    HotkeyRegistration mute_hotkey_;
    std::string direction_label_;
    MenuModel menu_;
    bool headphones_known_ = false;
    bool tray_exists_ = false;
    std::optional<std::string> notice_;
    std::unique_ptr<TranscriptWriter> transcript_;
    SessionFile session_file_ = SessionFile::for_user();
    // While a translation test runs: the call output's mute state from before it.
    std::optional<bool> test_saved_mute_;
    SettingsController settings_;
    CaptionsController captions_;
};

// Runs the loop on the channel's main loop until an event asks to leave, then leaves (nothing is handled
// after that). Returns the exit code.
int run_event_loop(RunController& controller, platform::EventChannel<AppEvent>& channel);

}  // namespace vesk::app
