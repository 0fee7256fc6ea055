#include "platform/instance_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "platform/instance_lock.h"
#include "platform/posix/control_signals.h"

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

std::optional<InstanceRequest> request_for(int signo) {
    if (signo == SIGINT || signo == SIGTERM) {
        return InstanceRequest::Quit;
    }
    if (signo == SIGUSR1) {
        return InstanceRequest::ToggleTranslation;
    }
    if (signo == SIGUSR2) {
        return InstanceRequest::ToggleMute;
    }
    if (signo == translation_test_signal()) {
        return InstanceRequest::TranslationTest;
    }
    if (signo == show_window_signal()) {
        return InstanceRequest::ShowWindow;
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
    // SIGRTMIN + 1 is WebKit's (prepare_instance_control_at_start).
    return SIGRTMIN + 2;
}

void prepare_instance_control_at_start() {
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

void prepare_instance_control_before_threads() {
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

struct InstanceControl::Impl {
    std::function<void(InstanceRequest)> on_request;
    std::jthread thread;
};

InstanceControl::InstanceControl(const std::filesystem::path& /*config_dir: signals reach the process*/,
                                 std::function<void(InstanceRequest)> on_request)
    : impl_(std::make_unique<Impl>()) {
    impl_->on_request = std::move(on_request);
    impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) {
        g_watcher_thread.store(::gettid());
        const sigset_t set = control_signals();
        const auto deliver = [impl](int signo) {
            if (const auto request = request_for(signo)) {
                impl->on_request(*request);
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

InstanceControl::~InstanceControl() {
    impl_->thread.request_stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& config_dir,
                                                          InstanceRequest request) {
    const auto pid = running_instance(config_dir);
    if (!pid) {
        return std::unexpected(std::string("o Falandro não está rodando com esta configuração"));
    }
    // The running translator's control turns these into the same requests as the menu's items.
    int signo = SIGTERM;
    switch (request) {
        case InstanceRequest::Quit:
            break;
        case InstanceRequest::ToggleTranslation:
            signo = SIGUSR1;
            break;
        case InstanceRequest::ToggleMute:
            signo = SIGUSR2;
            break;
        case InstanceRequest::TranslationTest:
            signo = translation_test_signal();
            break;
        case InstanceRequest::ShowWindow:
            signo = show_window_signal();
            break;
    }
    if (::kill(static_cast<pid_t>(*pid), signo) != 0) {
        return std::unexpected(
            fmt::format("não deu para avisar o Falandro (processo {}): {}", *pid, std::strerror(errno)));
    }
    return {};
}

}  // namespace vesk::platform
