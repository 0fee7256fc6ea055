#pragma once

#include <functional>
#include <thread>

namespace vesk::platform {

// What a signal sent to the running translator asks for.
enum class SignalRequest { Quit, ToggleTranslation, ToggleMute, TranslationTest, ShowWindow };

// Turns SIGINT/SIGTERM (quit), SIGUSR1 (toggle translation), SIGUSR2 (toggle muting) and the first
// real-time signal (start the translation test; see translation_test_signal) and show_window_signal() (a
// second start asks for the running one's window) into calls of
// `on_request` on a thread of its own, so the handler may take locks and post events. Call
// block_control_signals() before any thread of the program's own is started.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void(SignalRequest)> on_request);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    std::function<void(SignalRequest)> on_request_;
    std::jthread thread_;
};

// The signal that asks the running translator for a translation test.
int translation_test_signal();
// The signal that asks the running translator to bring its window forward.
int show_window_signal();

// WebKit's JavaScript engine suspends its threads for garbage collection with SIGUSR1 unless told otherwise,
// and unblocks that signal in every thread that shows a page, the main one included: a SIGUSR1 meant for
// the watcher could land in its handler and crash the program. This moves the engine to a signal of its
// own; call it first thing in main, before the engine starts (it sets the environment).
void keep_webkit_off_control_signals();

// Blocks the control signals in the calling thread and in every thread it starts from now on; a thread
// started earlier (by a library, as it was loaded) that still takes one hands it to the watcher.
void block_control_signals();

}  // namespace vesk::platform
