/*
 * Chooses an engine for each open and stays in the event path of the session that results. An open
 * takes an ordered list of indices from the strategy and the health table, tries them one by one,
 * and records each failure or the success in the table. The winner's audio side is handed to the
 * caller directly, while its events go through a detached coroutine that also watches for errors.
 * Those errors change the same table, so they influence the order of the next open.
 */
#include "engines/router/engine_router.h"

#include <algorithm>
#include <compare>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/guarded.h"

namespace vesk::engines {

// Held by shared_ptr because a forwarder can still be running after the router is destroyed; it
// needs the clock, the cooldowns and the table, but not the router itself.
struct EngineRouter::Shared {
    Shared(std::size_t entries, RouterClock c, CooldownSettings cd)
        : clock(std::move(c)), cooldowns(cd), table(Table{std::vector<EngineHealth>(entries), std::nullopt}) {}

    void record_failure(std::size_t entry, FailureCategory category) {
        // The clock is read before the lock is taken, which keeps the locked section to the table
        // update.
        const auto now = clock.now();
        const auto t = table.lock();
        // An index past the end is ignored, since record_failure is also public on the router.
        if (entry < t->health.size()) {
            t->health[entry].record_failure(category, now, cooldowns);
        }
    }

    const RouterClock clock;
    const CooldownSettings cooldowns;

    struct Table {
        std::vector<EngineHealth> health;  // one per entry
        std::optional<std::size_t> most_recent;
    };
    Guarded<Table> table;
};

namespace {

std::string router_name(const std::vector<EngineQueueEntry>& entries) {
    std::string name = "router(";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            name += "→";
        }
        name += entries[i].engine->name();
    }
    return name + ")";
}

// Priced entries by IEEE total order of their price at the hour (a NaN price sorts after every number),
// then unpriced ones; ties keep the configured order.
void sort_by_price(std::vector<std::size_t>& order, const std::vector<EngineQueueEntry>& entries,
                   std::uint32_t hour) {
    // Prices are looked up once, by entry index, so the comparator sees fixed values throughout
    // the sort.
    std::vector<std::optional<double>> prices(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].price) {
            prices[i] = entries[i].price->price_at(hour);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Two unpriced entries must compare as equal (false both ways) to keep a valid ordering.
        // Prices {none, 3, 1} give the order 2, 1, 0.
        if (!prices[a] || !prices[b]) {
            return prices[a].has_value() && !prices[b].has_value();
        }
        return std::strong_order(*prices[a], *prices[b]) < 0;
    });
}

// The chosen engine's events pass through, after the notice; an Error puts the entry into its cooldown so
// the reconnection that follows avoids it.
asio::awaitable<void> forward(std::shared_ptr<EngineRouter::Shared> shared, std::size_t entry,
                              std::optional<std::string> notice, Receiver<EngineEvent> inner,
                              Sender<EngineEvent> outer) {
    if (notice) {
        EngineEvent first{EngineEvent::Notice(std::move(*notice))};
        if (!co_await outer.send(std::move(first))) {
            co_return;
        }
    }
    // The loop ends when the inner queue yields no more events; returning then releases both queue
    // ends.
    while (auto event = co_await inner.receive()) {
        // The error text is read before the event is moved out below. An Error is still passed on
        // after being recorded.
        if (const auto* error = event->get_if<EngineEvent::Error>()) {
            shared->record_failure(entry, classify_failure(error->text));
        }
        if (!co_await outer.send(std::move(*event))) {
            co_return;
        }
    }
}

}  // namespace

// The later initialisers read the member `entries_`, not the moved-from parameter, so `entries_`
// has to stay declared before `name_` and `shared_`.
EngineRouter::EngineRouter(std::vector<EngineQueueEntry> entries, RouterStrategy strategy, RouterClock clock,
                           CooldownSettings cooldowns)
    : entries_(std::move(entries)),
      strategy_(strategy),
      name_(router_name(entries_)),
      shared_(std::make_shared<Shared>(entries_.size(), std::move(clock), cooldowns)) {}

void EngineRouter::record_failure(std::size_t entry, FailureCategory category) const {
    shared_->record_failure(entry, category);
}

std::vector<std::size_t> EngineRouter::open_order() const {
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    if (strategy_ == RouterStrategy::Cheapest) {
        sort_by_price(order, entries_, shared_->clock.utc_hour());
    }

    // One `now` for the whole pass, so every entry is judged against the same instant.
    const auto now = shared_->clock.now();
    std::vector<std::size_t> ready;
    std::vector<std::pair<EngineHealth::Clock::time_point, std::size_t>> cooling;
    {
        const auto table = shared_->table.lock();
        for (const std::size_t i : order) {
            const auto& health = table->health[i];
            if (health.is_cooling(now)) {
                cooling.emplace_back(*health.cooldown_end, i);
            } else {
                ready.push_back(i);
            }
        }
    }
    // Cooling entries are postponed, not dropped, so an open still has something to try when all
    // are cooling. If 0 cools for 30 s, 2 for 5 s and 1 is ready, the result is 1, 2, 0.
    std::stable_sort(cooling.begin(), cooling.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [end, i] : cooling) {
        ready.push_back(i);
    }
    return ready;
}

EngineHealth EngineRouter::health(std::size_t entry) const {
    const auto table = shared_->table.lock();
    return entry < table->health.size() ? table->health[entry] : EngineHealth{};
}

std::optional<std::size_t> EngineRouter::most_recent() const {
    return shared_->table.lock()->most_recent;
}

asio::awaitable<OpenResult> EngineRouter::open(std::string target_language) const {
    // Returned as it stands only when the loop below has nothing to try.
    EngineError last_error = EngineError::missing_config("nenhum motor configurado");
    std::vector<std::string> notes;

    // The order is fixed here; failures recorded during this open affect the next one, not the
    // remaining attempts.
    for (const std::size_t i : open_order()) {
        const auto& engine = *entries_[i].engine;
        OpenResult opened = co_await engine.open(target_language);
        if (!opened) {
            // Classified before the error is moved into `last_error` below.
            const FailureCategory category = classify_failure(opened.error().display());
            shared_->record_failure(i, category);
            notes.push_back(fmt::format("{}: {}", engine.name(), label(category)));
            last_error = std::move(opened.error());
            continue;
        }

        std::optional<std::size_t> previous;
        {
            // Health and most recent entry change under one lock, and the block releases it before
            // the next co_await.
            const auto table = shared_->table.lock();
            table->health[i].record_success();
            previous = std::exchange(table->most_recent, i);
        }
        std::optional<std::string> notice;
        // A first open that succeeds at once gives no notice. If A is rate limited and B opens,
        // the text is "motor em uso: B (A: limite de uso)".
        if ((previous && *previous != i) || !notes.empty()) {
            notice =
                fmt::format("motor em uso: {}{}", engine.name(),
                            notes.empty() ? std::string() : fmt::format(" ({})", fmt::join(notes, "; ")));
        }

        const auto ex = co_await asio::this_coro::executor;
        auto [events_tx, events_rx] = make_queue<EngineEvent>(ex, kSessionEventCapacity);
        // The forwarder outlives this call, so it receives the shared state and the queue ends by
        // value and never touches `this`.
        asio::co_spawn(
            ex, forward(shared_, i, std::move(notice), std::move(opened->events), std::move(events_tx)),
            asio::detached);
        EngineSession session{std::move(opened->audio), std::move(events_rx)};
        co_return session;
    }
    co_return std::unexpected(std::move(last_error));
}

}  // namespace vesk::engines
