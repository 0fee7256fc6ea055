#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "audio/audio_error.h"

namespace vesk::audio::pulse {

// One client connection to the sound server on a main loop run by the calling thread (the async API
// driven step by step, so the owner decides how long each wait lasts and can stop at any step).
class PulseConnection {
  public:
    // Connects to the server named by PULSE_SERVER or the user's default. Fails with a backend error when
    // the server refuses, or does not answer within the time-out, or when *stop becomes true.
    static std::expected<std::unique_ptr<PulseConnection>, AudioError> connect(
        std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_context* context() const { return context_; }
    // Runs the loop once, waiting at most `slice` for something to happen.
    void iterate(std::chrono::milliseconds slice);
    // Runs the loop until the operation ends (true) or the time-out passes or the connection fails.
    bool wait(pa_operation* op, std::chrono::milliseconds timeout);
    bool alive() const;
    // The server's last error as text.
    std::string error_text() const;

  private:
    PulseConnection() = default;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// "erro do backend de áudio: ..." for a failure to reach or use the sound server.
AudioError server_error(const std::string& what);

}  // namespace vesk::audio::pulse
