/*
 * Turns a PriorityGrant into one line of Portuguese log text chosen by its kind; RealtimeKit is
 * mentioned when it was the route.
 */
#include "platform/thread_priority.h"

#include <fmt/format.h>

namespace vesk::platform {

std::string describe(const PriorityGrant& grant) {
    const char* by = grant.route == PriorityGrant::Route::RealtimeKit ? ", concedida pelo RealtimeKit" : "";
    switch (grant.kind) {
        case PriorityGrant::Kind::Realtime:
            return fmt::format("prioridade do áudio: tempo real (SCHED_FIFO {}){}", grant.level, by);
        case PriorityGrant::Kind::Nice:
            return fmt::format("prioridade do áudio: elevada (nice {}){}; tempo real recusado", grant.level,
                               by);
        case PriorityGrant::Kind::Unchanged:
            break;
    }
    // Unchanged breaks out of the switch to here. Level and route play no part in this text.
    return "prioridade do áudio: normal; o sistema recusou tempo real e prioridade elevada";
}

}  // namespace vesk::platform
