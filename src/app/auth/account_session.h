#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/protect.h"

namespace vesk::app {

// A signed-in session with the account service.
struct AccountSession {
    std::string token;
    std::string refresh_token;
    std::uint64_t expiry = 0;  // seconds since 1970 at which `token` expires

    bool operator==(const AccountSession&) const = default;
};

// "<token>|<refresh token>|<expiry>", and back: nothing unless there are exactly three parts, both tokens
// are not empty and the expiry is a decimal number (an optional leading "+" is accepted).
std::string render_session(const AccountSession& session);
std::optional<AccountSession> parse_session(std::string_view text);

// "session.bin", protected for the current user like the key store.
class SessionFile {
  public:
    // "session.bin" in the folder "Falandro" of the user's data folder.
    static SessionFile for_user();
    explicit SessionFile(std::optional<std::filesystem::path> file, platform::ProtectOptions protection = {});

    // Nothing for a missing, unreadable, foreign or malformed file.
    std::optional<AccountSession> load() const;
    std::expected<void, std::string> save(const AccountSession& session) const;
    // Errors are ignored: a session that cannot be removed is no worse than one never saved.
    void remove() const;

    const std::optional<std::filesystem::path>& file() const { return file_; }

  private:
    std::optional<std::filesystem::path> file_;
    platform::ProtectOptions protection_;
};

// Seconds since 1970 now, 0 before that.
std::uint64_t unix_now();

// Whether a session should be refreshed at run start: less than a minute left (saturating).
bool session_needs_refresh(const AccountSession& session, std::uint64_t now);

}  // namespace vesk::app
