#pragma once

#include <optional>
#include <string>

namespace vesk::test {

// Why the private sound server cannot be used (PULSE_SERVER unset or the server not answering), or
// nothing when it can. Tests that need it skip with this reason: scripts/test starts it for them.
std::optional<std::string> sound_server_unavailable();

// Runs pactl against the server in PULSE_SERVER; its standard output, or nothing when it failed.
std::optional<std::string> pactl(const std::string& arguments);

// Whether the server in PULSE_SERVER is PipeWire's pulse server (scripts/sound-server with
// VESK_SOUND_SERVER=pipewire), for the few expectations that are a server's own behaviour.
bool sound_server_is_pipewire();

// A sound server of the test's own (scripts/sound-server in a temporary folder), for tests that change
// what every client sees: the default device, the cables, the server itself. PULSE_SERVER points at it
// while it exists and is restored afterwards. It is of the kind VESK_SOUND_SERVER names, like the shared one.
class PrivateSoundServer {
  public:
    enum class Cables { With, Without };
    // Whether PulseAudio also reads the user's start-up script (home()/.config/pulse/default.pa, else the
    // system's) as a log-in does; PipeWire always reads config_home().
    enum class UserScript { Skipped, Read };
    // script: the path of scripts/sound-server (VESK_SOURCE_DIR "/scripts/sound-server" in a test).
    explicit PrivateSoundServer(const std::string& script, Cables cables = Cables::With,
                                UserScript user_script = UserScript::Skipped);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool started() const { return started_; }
    // The server's own HOME and XDG_CONFIG_HOME.
    std::string home() const { return dir_ + "/home"; }
    std::string config_home() const { return dir_ + "/config"; }
    bool start();
    void stop();

  private:
    std::string dir_;
    std::string prefix_;
    bool started_ = false;
    std::optional<std::string> saved_;
};

}  // namespace vesk::test
