#pragma once

#include <memory>

#include "platform/main_loop.h"

namespace vesk::platform {

// The run loop on GLib's default main context, which GTK, GDBus and the X connection of the hotkeys also
// dispatch on. A post wakes the context through its own source; nothing polls.
class GlibLoop : public MainLoop {
  public:
    GlibLoop();
    ~GlibLoop() override;
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    bool post(Task task) override;
    void run() override;
    void quit() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform
