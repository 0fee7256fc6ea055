#pragma once

#include <windows.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace vesk::platform::win_backend {

// Message boxes that leave the loop running: each box is modal on a thread of its own, which ends when
// the user closes it. Boxes still open when this goes away are closed and their threads joined.
class MessageBoxes {
  public:
    MessageBoxes() = default;
    ~MessageBoxes();
    MessageBoxes(const MessageBoxes&) = delete;
    MessageBoxes& operator=(const MessageBoxes&) = delete;

    void show(const std::string& title, const std::string& text);

    // The boxes not yet closed.
    std::size_t open() const;

  private:
    struct Box {
        std::thread thread;
        std::atomic<DWORD> thread_id{0};
        std::atomic<bool> closing{false};
        std::atomic<bool> done{false};
    };
    void reap();

    // Shared with the box's thread: one that will not close is left running with its box.
    std::list<std::shared_ptr<Box>> boxes_;
};

}  // namespace vesk::platform::win_backend
