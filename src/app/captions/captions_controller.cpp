/*
 * Keeps the captions state up to date from pipeline events and shows it in a window that may or
 * may not be open. An empty `window_` means closed; opening and closing also keep the tray item in
 * step. Page signals carry the number of the opening they belong to, and on_signal() compares it
 * with the current one before acting.
 */
#include "app/captions/captions_controller.h"

#include <fmt/format.h>

namespace vesk::app {

CaptionsController::CaptionsController(CaptionsControllerDeps deps) : deps_(std::move(deps)) {}

void CaptionsController::on_pipeline(const pipeline::DirectedEvent& event, CaptionsState::TimePoint now) {
    if (state_.on_pipeline_event(event, now)) {
        push();
    }
}

void CaptionsController::push() {
    if (window_) {
        window_->show(state_);
    }
}

bool CaptionsController::open(bool push_state) {
    if (window_) {
        window_->present();
        return true;
    }
    // The number goes to the window before it is known to open, but becomes `window_id_` only on
    // success. The first window gets 1, and one opened after it is closed gets 2.
    const std::uint64_t id = window_id_ + 1;
    auto opened =
        open_captions_view({deps_.open_native_window, deps_.open_window}, deps_.labels, deps_.post, id);
    if (!opened) {
        deps_.log->line(fmt::format("aviso: {}", opened.error()));
        deps_.set_tray_checked(false);
        return false;
    }
    window_ = std::move(*opened);
    window_id_ = id;
    deps_.set_tray_checked(true);
    // The flag is set once a warning has been logged, so reopening the window does not repeat it.
    if (!share_warning_logged_) {
        if (auto warning = window_->share_warning()) {
            deps_.log->line(fmt::format("aviso: {}", *warning));
            share_warning_logged_ = true;
        }
    }
    if (push_state) {
        push();
    }
    return true;
}

void CaptionsController::close() {
    window_.reset();
    deps_.set_tray_checked(false);
}

void CaptionsController::toggle() {
    if (window_) {
        close();
    } else {
        open(true);
    }
}

void CaptionsController::on_signal(const PageSignal& signal) {
    // Signals arrive later through the run loop, so one from window 1 may come when window 2 is
    // open; without the comparison it could close the wrong one.
    if (!window_ || signal.window != window_id_) {
        return;
    }
    switch (signal.kind) {
        case PageSignal::Kind::Message:
            on_message(signal.text);
            break;
        case PageSignal::Kind::CloseRequest:
            close();
            break;
        case PageSignal::Kind::PageFailed:
            deps_.log->line(fmt::format("aviso: {}", captions_web_view_error(signal.text)));
            close();
            break;
    }
}

void CaptionsController::on_message(std::string_view text) {
    const auto command = parse_captions_message(text);
    if (!command) {
        return;
    }
    switch (*command) {
        case CaptionsCommand::Drag:
            if (window_) {
                window_->start_drag();
            }
            break;
        case CaptionsCommand::Close:
            close();
            break;
    }
}

}  // namespace vesk::app
