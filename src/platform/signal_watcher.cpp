#include "platform/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace vesk::platform {

namespace {

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, translation_test_signal());
    return set;
}

}  // namespace

int translation_test_signal() {
    return SIGRTMIN;
}

void block_control_signals() {
    const sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(SignalRequest)> on_request)
    : on_request_(std::move(on_request)) {
    thread_ = std::jthread([this](std::stop_token stop) {
        const sigset_t set = control_signals();
        // Wakes every 200 ms to notice the stop request: sigtimedwait keeps the signal path free of locks.
        const timespec tick{0, 200'000'000};
        while (!stop.stop_requested()) {
            const int signo = ::sigtimedwait(&set, nullptr, &tick);
            if (signo == SIGINT || signo == SIGTERM) {
                on_request_(SignalRequest::Quit);
            } else if (signo == SIGUSR1) {
                on_request_(SignalRequest::ToggleTranslation);
            } else if (signo == SIGUSR2) {
                on_request_(SignalRequest::ToggleMute);
            } else if (signo == translation_test_signal()) {
                on_request_(SignalRequest::TranslationTest);
            }
        }
    });
}

SignalWatcher::~SignalWatcher() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vesk::platform
