/*
 * Opens a libpulse context on a private main loop and drives it by hand, with no thread of its
 * own. connect() steps the loop until the context is ready; afterwards iterate() and wait() are
 * what make replies arrive and callbacks run, on the thread that calls them. Requests made through
 * context() therefore stand still until the loop is stepped again.
 */
#include "audio/pulse/pulse_connection.h"

#include "audio/platform_words.h"

namespace vesk::audio::pulse {

AudioError server_error(const std::string& what) {
    return AudioError::backend(what);
}

std::expected<std::unique_ptr<PulseConnection>, AudioError> PulseConnection::connect(
    std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    // Owned from the start, so every early return below lets the destructor release whatever
    // exists by then.
    std::unique_ptr<PulseConnection> c(new PulseConnection());
    c->loop_ = pa_mainloop_new();
    if (c->loop_ == nullptr) {
        return std::unexpected(server_error("não deu para criar o laço do cliente de som"));
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Falandro");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "falandro");
    c->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(c->loop_), "Falandro", props);
    // The context keeps its own copy of the properties, so the list can go at once.
    pa_proplist_free(props);
    if (c->context_ == nullptr) {
        return std::unexpected(server_error("não deu para criar o contexto do cliente de som"));
    }
    // Without autospawn, a missing server is reported as a failure instead of being started.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(server_error("sem conexão com o servidor de som (" + c->error_text() + ")"));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(c->context_);
        if (state == PA_CONTEXT_READY) {
            return c;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            return std::unexpected(
                server_error("sem conexão com o servidor de som (" + c->error_text() + ")"));
        }
        if (stop != nullptr && stop->load()) {
            return std::unexpected(server_error("conexão interrompida"));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Whole seconds, rounded down: 5000 ms reads as 5, 1500 ms as 1.
            const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            return std::unexpected(server_error(std::string(platform_words::kAudioService) +
                                                " não respondeu em " + std::to_string(s) + " s"));
        }
        c->iterate(std::chrono::milliseconds(50));
    }
}

PulseConnection::~PulseConnection() {
    // The context uses the loop's API, so it must go before the loop. Either may be null after a
    // failed connect().
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) {
        pa_mainloop_free(loop_);
    }
}

void PulseConnection::iterate(std::chrono::milliseconds slice) {
    // The loop wants microseconds: 50 ms becomes 50000. Prepare, poll and dispatch must run in
    // this order, and callbacks fire in the last.
    if (pa_mainloop_prepare(loop_, static_cast<int>(slice.count() * 1000)) < 0) {
        return;
    }
    if (pa_mainloop_poll(loop_) < 0) {
        return;
    }
    pa_mainloop_dispatch(loop_);
}

// Takes over the caller's reference to op and releases it on every path. A null op, which libpulse
// returns when a request could not be made, counts as failure.
bool PulseConnection::wait(pa_operation* op, std::chrono::milliseconds timeout) {
    if (op == nullptr) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool done = false;
    for (;;) {
        // Looked at before the deadline, so an answer that came in the last step still counts.
        // Done means answered, not accepted; the callback holds the server's verdict.
        if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) {
            done = pa_operation_get_state(op) == PA_OPERATION_DONE;
            break;
        }
        if (!alive() || std::chrono::steady_clock::now() >= deadline) {
            // Keeps the callback from writing later into userdata that the caller has already let
            // go.
            pa_operation_cancel(op);
            break;
        }
        iterate(std::chrono::milliseconds(50));
    }
    pa_operation_unref(op);
    return done;
}

bool PulseConnection::alive() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

std::string PulseConnection::error_text() const {
    return pa_strerror(pa_context_errno(context_));
}

}  // namespace vesk::audio::pulse
