#include "platform/win/window_loop.h"

#include "common/win/wide.h"

namespace vesk::platform::win_backend {

namespace {

constexpr wchar_t kWindowClass[] = L"FalandroDesktop";
constexpr UINT kWake = WM_APP + 1;
// Sent by a loop let go of on another thread: only the window's own thread may destroy it.
constexpr UINT kDestroy = WM_APP + 3;

bool register_class() {
    static const bool registered = [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &DefWindowProcW;
        window_class.hInstance = ::GetModuleHandleW(nullptr);
        window_class.lpszClassName = kWindowClass;
        return ::RegisterClassExW(&window_class) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

std::expected<std::shared_ptr<WindowLoop>, std::string> WindowLoop::create() {
    if (!register_class()) {
        return std::unexpected("a classe da janela não foi registrada: " + win::system_message(::GetLastError()));
    }
    std::shared_ptr<WindowLoop> loop(new WindowLoop());
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Falandro", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        return std::unexpected("a janela do programa não abriu: " + win::system_message(::GetLastError()));
    }
    loop->window_ = window;
    loop->thread_id_ = ::GetCurrentThreadId();
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
    ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowLoop::procedure));
    return loop;
}

WindowLoop::~WindowLoop() {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    if (::GetCurrentThreadId() == thread_id_) {
        ::DestroyWindow(window_);
    } else {
        ::PostMessageW(window_, kDestroy, 0, 0);
    }
}

bool WindowLoop::post(Task task) {
    bool wake = false;
    {
        const MutexLock lock(mutex_);
        if (quit_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        wake = !std::exchange(wake_posted_, true);
    }
    if (wake) {
        ::PostMessageW(window_, kWake, 0, 0);
    }
    return true;
}

bool WindowLoop::quitting() {
    const MutexLock lock(mutex_);
    return quit_;
}

void WindowLoop::run() {
    MSG message;
    bool pending = false;
    {
        const MutexLock lock(mutex_);
        if (quit_) {
            ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
            return;
        }
        // Something on this thread may have pumped the queue before the loop ran (COM does, while it
        // waits): those wakes left their tasks waiting for now.
        pending = !tasks_.empty() && !std::exchange(wake_posted_, true);
    }
    running_ = true;
    if (pending) {
        ::PostMessageW(window_, kWake, 0, 0);
    }
    while (!quitting() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    running_ = false;
    // The quit message, when the loop stopped before taking it, must not end a later loop of this thread.
    ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

void WindowLoop::quit() {
    std::deque<Task> dropped;
    {
        const MutexLock lock(mutex_);
        quit_ = true;
        dropped.swap(tasks_);
    }
    // Also ends a modal loop the task runs inside (an open menu), which passes the message on to ours.
    ::PostQuitMessage(0);
}

void WindowLoop::run_tasks() {
    {
        const MutexLock lock(mutex_);
        if (!running_) {
            wake_posted_ = false;
            return;
        }
        wake_posted_ = false;
    }
    // One task at a time from the shared queue, not a batch: a task that opens a modal loop lets later
    // wakes in, and those must still take the tasks in order.
    for (;;) {
        Task task;
        {
            const MutexLock lock(mutex_);
            if (quit_ || tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

std::uint32_t WindowLoop::add_handler(MessageHandler handler) {
    const std::uint32_t id = next_handler_++;
    handlers_.emplace(id, std::move(handler));
    return id;
}

void WindowLoop::remove_handler(std::uint32_t id) {
    handlers_.erase(id);
}

LRESULT WindowLoop::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case kWake:
            run_tasks();
            return 0;
        case WM_CLOSE:
            // The program's close requests have a window of their own; this one stays for the tray.
            return 0;
        default:
            break;
    }
    // By id, never through an iterator a handler could invalidate by removing itself or another.
    for (std::uint32_t id = 1; id < next_handler_; ++id) {
        const auto it = handlers_.find(id);
        if (it == handlers_.end()) {
            continue;
        }
        const MessageHandler handler = it->second;
        LRESULT result = 0;
        if (handler(message, wparam, lparam, result)) {
            return result;
        }
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
}

LRESULT CALLBACK WindowLoop::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowLoop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        if (message == kDestroy) {
            ::DestroyWindow(window);
            return 0;
        }
        return message == WM_CLOSE ? 0 : ::DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle(message, wparam, lparam);
}

}  // namespace vesk::platform::win_backend
