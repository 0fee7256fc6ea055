#include "platform/win/close_requests.h"

#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

namespace vesk::platform::win_backend {

namespace {

constexpr wchar_t kWindowClass[] = L"FalandroCloseRequests";
constexpr UINT kStop = WM_APP + 1;
// How long the system's last word may wait for the run to let go: Windows itself gives about five seconds.
constexpr DWORD kLettingGoMs = 4500;

std::atomic<CloseRequests::Impl*> g_console_target{nullptr};
// Console handlers run on a thread of the system's: the object waits for one in progress before it goes.
std::atomic<int> g_console_calls{0};

}  // namespace

struct CloseRequests::Impl {
    std::function<void()> on_quit;
    HANDLE let_go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> asked{false};
    HWND window = nullptr;
    std::thread thread;

    // Once per run: a second close while the run is ending changes nothing.
    void quit() {
        if (!asked.exchange(true)) {
            on_quit();
        }
    }

    void quit_and_wait() {
        quit();
        ::WaitForSingleObject(let_go, kLettingGoMs);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_CLOSE:
                if (self != nullptr) {
                    self->quit();
                }
                return 0;
            case WM_QUERYENDSESSION:
                return TRUE;
            case WM_ENDSESSION:
                if (wparam != FALSE && self != nullptr) {
                    self->quit_and_wait();
                }
                return 0;
            case kStop:
                ::DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window, message, wparam, lparam);
        }
    }

    static BOOL WINAPI console_handler(DWORD event) {
        ++g_console_calls;
        Impl* self = g_console_target.load();
        if (self == nullptr) {
            --g_console_calls;
            return FALSE;
        }
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
            self->quit();
        } else {
            // Closing the console, logging off, shutting down: the process ends when this returns.
            self->quit_and_wait();
        }
        --g_console_calls;
        return TRUE;
    }

    void run(std::promise<void>& ready) {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = kWindowClass;
        ::RegisterClassExW(&window_class);
        // A top-level window that is never shown: a message-only window would not receive the close
        // messages the system sends to the program's windows.
        window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Falandro", WS_OVERLAPPED, 0, 0, 0, 0,
                                   nullptr, nullptr, instance, nullptr);
        if (window != nullptr) {
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        }
        ready.set_value();
        if (window == nullptr) {
            return;
        }
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
};

CloseRequests::CloseRequests(std::function<void()> on_quit) : impl_(std::make_unique<Impl>()) {
    impl_->on_quit = std::move(on_quit);
    std::promise<void> ready;
    auto started = ready.get_future();
    impl_->thread = std::thread([impl = impl_.get(), &ready] { impl->run(ready); });
    started.wait();
    g_console_target.store(impl_.get());
    ::SetConsoleCtrlHandler(Impl::console_handler, TRUE);
}

CloseRequests::~CloseRequests() {
    ::SetEvent(impl_->let_go);
    ::SetConsoleCtrlHandler(Impl::console_handler, FALSE);
    g_console_target.store(nullptr);
    while (g_console_calls.load() != 0) {
        std::this_thread::yield();
    }
    if (impl_->window != nullptr) {
        ::PostMessageW(impl_->window, kStop, 0, 0);
    }
    impl_->thread.join();
    ::CloseHandle(impl_->let_go);
}

}  // namespace vesk::platform::win_backend
