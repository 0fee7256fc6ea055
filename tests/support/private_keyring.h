#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::test {

// A Secret Service of the tests' own: a private D-Bus session bus with gnome-keyring-daemon on it, its
// login keyring created and unlocked with a test password, in a temporary HOME and XDG_RUNTIME_DIR.
// Started once per test process at the first call, before the test starts any thread (it sets
// DBUS_SESSION_BUS_ADDRESS, HOME, XDG_RUNTIME_DIR and XDG_DATA_HOME), and stopped when the process ends.
// Returns nothing when it is up, else why it could not start.
std::optional<std::string> start_private_keyring();

// Whether this process has started the private keyring (its session bus is then the one GLib keeps).
bool private_keyring_started();

// The folder where the keyring daemon keeps its files.
std::filesystem::path private_keyring_dir();

}  // namespace vesk::test
