#include "platform/win/message_boxes.h"

#include <chrono>

#include "common/win/wide.h"

namespace vesk::platform::win_backend {

namespace {

using namespace std::chrono_literals;

// How long the end of the program waits for a box that will not close before it leaves its thread.
constexpr auto kClosingBound = 3s;

}  // namespace

MessageBoxes::~MessageBoxes() {
    for (auto& box : boxes_) {
        box->closing = true;
    }
    // One bound for all of them. The quit message ends a box's modal loop; posted again until the box has a
    // queue and ends.
    const auto until = std::chrono::steady_clock::now() + kClosingBound;
    const auto all_done = [this] {
        for (const auto& box : boxes_) {
            if (!box->done) {
                return false;
            }
        }
        return true;
    };
    while (!all_done() && std::chrono::steady_clock::now() < until) {
        for (const auto& box : boxes_) {
            if (const DWORD id = box->thread_id.load(); id != 0 && !box->done) {
                ::PostThreadMessageW(id, WM_QUIT, 0, 0);
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    for (auto& box : boxes_) {
        if (box->done) {
            box->thread.join();
        } else {
            box->thread.detach();
        }
    }
}

void MessageBoxes::show(const std::string& title, const std::string& text) {
    reap();
    auto box = std::make_shared<Box>();
    box->thread = std::thread([b = box, title = win::to_wide(title), text = win::to_wide(text)] {
        MSG message;
        // The thread's queue, so that a close request can reach it before the box is up.
        ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        b->thread_id = ::GetCurrentThreadId();
        if (!b->closing) {
            ::MessageBoxW(nullptr, text.c_str(), title.c_str(),
                          MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
        }
        b->done = true;
    });
    boxes_.push_back(std::move(box));
}

void MessageBoxes::reap() {
    for (auto it = boxes_.begin(); it != boxes_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = boxes_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t MessageBoxes::open() const {
    std::size_t n = 0;
    for (const auto& box : boxes_) {
        n += box->done ? 0U : 1U;
    }
    return n;
}

}  // namespace vesk::platform::win_backend
