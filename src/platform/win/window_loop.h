#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "platform/main_loop.h"

namespace vesk::platform::win_backend {

// The run loop on the message queue of the thread that creates it, through a hidden window of its own:
// a post queues the task and posts one message that wakes the queue, so nothing polls. The tray icon, its
// menu and the hotkeys hear their messages on the same window, so every click and key press is handled on
// this thread too.
class WindowLoop : public MainLoop {
  public:
    // The error says why the window could not be made.
    static std::expected<std::shared_ptr<WindowLoop>, std::string> create();
    ~WindowLoop() override;
    WindowLoop(const WindowLoop&) = delete;
    WindowLoop& operator=(const WindowLoop&) = delete;

    bool post(Task task) override;
    void run() override;
    void quit() override;

    // The hidden window: a top-level one, because the shell announces a restart of the taskbar to those
    // only.
    HWND window() const { return window_; }
    DWORD thread_id() const { return thread_id_; }

    // Hears the window's messages on the loop's thread; true when it answered one (with `result`).
    using MessageHandler = std::function<bool(UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result)>;
    std::uint32_t add_handler(MessageHandler handler);
    void remove_handler(std::uint32_t id);

  private:
    WindowLoop() = default;
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void run_tasks();
    bool quitting();

    HWND window_ = nullptr;
    DWORD thread_id_ = 0;
    Mutex mutex_;
    std::deque<Task> tasks_ VESK_GUARDED_BY(mutex_);
    bool quit_ VESK_GUARDED_BY(mutex_) = false;
    bool wake_posted_ VESK_GUARDED_BY(mutex_) = false;
    // The loop's thread only.
    bool running_ = false;
    std::map<std::uint32_t, MessageHandler> handlers_;
    std::uint32_t next_handler_ = 1;
};

}  // namespace vesk::platform::win_backend
