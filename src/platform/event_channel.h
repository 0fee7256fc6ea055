#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/main_loop.h"

namespace vesk::platform {

namespace detail {
template <class Event>
struct ChannelCore {
    MainLoopPtr loop;
    std::function<void(Event)> handler;  // set and read on the loop's thread only
};
}  // namespace detail

// The cheap, copyable handle any thread uses to hand an event to the run loop: one post, which wakes the
// loop; the handler runs there.
template <class Event>
class EventProxy {
  public:
    EventProxy() = default;
    explicit EventProxy(std::shared_ptr<detail::ChannelCore<Event>> core) : core_(std::move(core)) {}

    // False once the loop has quit: the event is dropped.
    bool post(Event event) const {
        if (core_ == nullptr) {
            return false;
        }
        return core_->loop->post([core = core_, event = std::move(event)]() mutable {
            if (core->handler) {
                core->handler(std::move(event));
            }
        });
    }

  private:
    std::shared_ptr<detail::ChannelCore<Event>> core_;
};

// The run loop's inbox for one event type, on either kind of loop.
template <class Event>
class EventChannel {
  public:
    explicit EventChannel(MainLoopPtr loop)
        : core_(
              std::make_shared<detail::ChannelCore<Event>>(detail::ChannelCore<Event>{std::move(loop), {}})) {
    }

    // On the loop's thread, before run(): what each event does. Events posted earlier wait for run().
    void set_handler(std::function<void(Event)> handler) { core_->handler = std::move(handler); }
    EventProxy<Event> proxy() const { return EventProxy<Event>(core_); }
    MainLoop& loop() const { return *core_->loop; }

  private:
    std::shared_ptr<detail::ChannelCore<Event>> core_;
};

}  // namespace vesk::platform
