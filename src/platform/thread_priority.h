#pragma once

#include <optional>
#include <string>

namespace vesk::platform {

// What the scheduler gave a thread that asked for more than normal priority.
struct PriorityGrant {
    enum class Kind { Realtime, Nice, Unchanged };
    enum class Route { RealtimeKit, Direct, None };
    Kind kind = Kind::Unchanged;
    int level = 0;  // the real-time priority (Realtime) or the nice level (Nice)
    Route route = Route::None;
};

struct PriorityRequest {
    // Modest on purpose: above every normal thread, below the sound server's own real-time threads. 0
    // never asks for real-time, only for the nice level.
    int realtime_priority = 4;
    int nice = -11;  // what audio servers take when real-time is refused
    // The bus RealtimeKit is asked on; the system bus when empty.
    std::optional<std::string> bus_address;
    bool direct = true;  // also try setting the scheduling ourselves (allowed by RLIMIT_RTPRIO or root)
};

// Raises the calling thread: real-time through RealtimeKit, else real-time set directly where the process
// may, else the highest priority (lowest nice) that RealtimeKit or the process's limits allow. Never
// lowers it. Blocks for at most about a second on the bus.
PriorityGrant raise_this_thread(const PriorityRequest& request = {});

// The grant in the program's words, for the log.
std::string describe(const PriorityGrant& grant);

}  // namespace vesk::platform
