#include "platform/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/env.h"

namespace vesk::platform {

namespace {

std::array<int, 6> control_signal_numbers() {
    return {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, translation_test_signal(), show_window_signal()};
}

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : control_signal_numbers()) {
        sigaddset(&set, signo);
    }
    return set;
}

std::optional<SignalRequest> request_for(int signo) {
    if (signo == SIGINT || signo == SIGTERM) {
        return SignalRequest::Quit;
    }
    if (signo == SIGUSR1) {
        return SignalRequest::ToggleTranslation;
    }
    if (signo == SIGUSR2) {
        return SignalRequest::ToggleMute;
    }
    if (signo == translation_test_signal()) {
        return SignalRequest::TranslationTest;
    }
    if (signo == show_window_signal()) {
        return SignalRequest::ShowWindow;
    }
    return std::nullopt;
}

// The running watcher's thread, 0 while none runs.
std::atomic<pid_t> g_watcher_thread{0};
// Signals that came while no watcher could take them, one bit per signal number.
std::atomic<std::uint64_t> g_pending{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "used from a signal handler");

// Runs only on a thread that did not block the signals: one a library started before they were blocked
// (WebKit's memory allocator starts one as it loads). The default action there would end the program.
void forward_to_watcher(int signo) {
    const int saved_errno = errno;
    const pid_t watcher = g_watcher_thread.load();
    if (watcher == 0 || ::syscall(SYS_tgkill, ::getpid(), watcher, signo) != 0) {
        g_pending.fetch_or(std::uint64_t{1} << signo);
    }
    errno = saved_errno;
}

}  // namespace

int translation_test_signal() {
    return SIGRTMIN;
}

int show_window_signal() {
    // SIGRTMIN + 1 is WebKit's (keep_webkit_off_control_signals).
    return SIGRTMIN + 2;
}

void keep_webkit_off_control_signals() {
    if (const auto chosen = env::get("JSC_SIGNAL_FOR_GC")) {
        try {
            if (!request_for(std::stoi(*chosen))) {
                return;  // the user's own choice, clear of ours
            }
        } catch (const std::exception&) {
        }
    }
    env::set("JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + 1));
}

void block_control_signals() {
    const sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action {};
    action.sa_handler = forward_to_watcher;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (const int signo : control_signal_numbers()) {
        ::sigaction(signo, &action, nullptr);
    }
}

SignalWatcher::SignalWatcher(std::function<void(SignalRequest)> on_request)
    : on_request_(std::move(on_request)) {
    thread_ = std::jthread([this](std::stop_token stop) {
        g_watcher_thread.store(::gettid());
        const sigset_t set = control_signals();
        const auto deliver = [this](int signo) {
            if (const auto request = request_for(signo)) {
                on_request_(*request);
            }
        };
        // Wakes every 200 ms to notice the stop request: sigtimedwait keeps the signal path free of locks.
        const timespec tick{0, 200'000'000};
        while (!stop.stop_requested()) {
            // Those a handler kept while no watcher ran (the next tick at the latest picks up a late one).
            for (auto pending = g_pending.exchange(0); pending != 0; pending &= pending - 1) {
                deliver(__builtin_ctzll(pending));
            }
            deliver(::sigtimedwait(&set, nullptr, &tick));
        }
        g_watcher_thread.store(0);
    });
}

SignalWatcher::~SignalWatcher() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vesk::platform
