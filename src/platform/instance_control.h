#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vesk::platform {

// What a command (`falandro toggle|mute|teste`), a second start or the system asks of the running
// translator.
enum class InstanceRequest { Quit, ToggleTranslation, ToggleMute, TranslationTest, ShowWindow };

// Receives the requests addressed to the translator running with `config_dir` and hands each to
// `on_request` on a thread of its own, so the callback may take locks and post events. On Linux they are
// signals (SIGINT/SIGTERM quit, SIGUSR1 and SIGUSR2 toggle translation and muting, two real-time signals
// the test and the window); on Windows a named pipe of the user's own.
class InstanceControl {
  public:
    InstanceControl(const std::filesystem::path& config_dir, std::function<void(InstanceRequest)> on_request);
    ~InstanceControl();
    InstanceControl(const InstanceControl&) = delete;
    InstanceControl& operator=(const InstanceControl&) = delete;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Passes the request to the translator running with `config_dir`; the error is the text users see.
std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& config_dir,
                                                          InstanceRequest request);

// First thing in main, before any library starts a thread. On Linux WebKit's JavaScript engine suspends
// its threads for garbage collection with SIGUSR1 unless told otherwise, and unblocks that signal in every
// thread that shows a page: this moves the engine to a signal of its own (it sets the environment).
void prepare_instance_control_at_start();

// Before the run starts any thread of its own: on Linux the control signals are blocked from here on in
// every new thread, so that only the control's thread takes them (a thread a library started earlier
// hands one over).
void prepare_instance_control_before_threads();

}  // namespace vesk::platform
