#pragma once

#include <chrono>
#include <thread>

namespace vesk::test {

// Polls `condition` every `interval` until it holds (true) or `timeout` has passed (false); it is asked once
// more at the deadline, so a condition that became true while the last interval elapsed still counts.
// For waits on threads or processes the test does not drive; prefer a queue or a stepped clock where
// there is one.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(interval);
    }
    return static_cast<bool>(condition());
}

}  // namespace vesk::test
