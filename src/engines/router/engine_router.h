#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine.h"
#include "engines/router/engine_health.h"
#include "engines/router/engine_queue_entry.h"
#include "engines/router/failure_category.h"
#include "engines/router/router_clock.h"

namespace vesk::engines {

enum class RouterStrategy : std::uint8_t {
    Ordered,   // the configured order
    Cheapest,  // lowest price at the current UTC hour first, unpriced engines last
};

// An Engine over several engines. Each open orders the entries (by strategy, then ready before cooling,
// cooling ones by soonest end), tries them in turn and passes the first session that opens through, its
// first event a Notice when the engine changed or others failed on the way. Failures, at opening and as
// Error events during a session, put the failing entry into a cooldown so the pipeline's next reopen goes
// elsewhere.
//
// Shared by both directions: the health table and the most recent entry sit behind one mutex, held only
// for short sections and never across an open.
class EngineRouter final : public Engine {
  public:
    EngineRouter(std::vector<EngineQueueEntry> entries, RouterStrategy strategy,
                 RouterClock clock = RouterClock::system(), CooldownSettings cooldowns = {});

    // "router(" + the engines' names joined by "→" + ")".
    std::string name() const override { return name_; }
    // Fails with the last entry's error when every entry fails, or with MissingConfig
    // "nenhum motor configurado" when there are no entries.
    asio::awaitable<OpenResult> open(std::string target_language) const override;

    // Updates the entry's health as `category` asks (cooldowns measured from the clock's now).
    void record_failure(std::size_t entry, FailureCategory category) const;

    // The order the next open would try the entries in, by index.
    std::vector<std::size_t> open_order() const;
    EngineHealth health(std::size_t entry) const;
    // The entry that opened the most recent session.
    std::optional<std::size_t> most_recent() const;

    const std::vector<EngineQueueEntry>& entries() const { return entries_; }
    RouterStrategy strategy() const { return strategy_; }

    struct Shared;  // the mutable part, also held by running forwarders

  private:
    std::vector<EngineQueueEntry> entries_;
    RouterStrategy strategy_;
    std::string name_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vesk::engines
