/*
 * Keeps the signed-in session between runs as three joined parts in a protected file, and tells
 * when its token is about to expire. Saving renders and then protects; loading undoes both and
 * treats a failure at either step as having no session. A SessionFile may have no path: it then
 * loads and removes nothing, and saving returns an error.
 */
#include "app/auth/account_session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "app/keys/protected_file.h"
#include "app/program_folders.h"
#include "audio/platform_words.h"
#include "common/text.h"

namespace vesk::app {

// Nothing is escaped, so the tokens must not contain "|": parse_session refuses text with a third
// one.
std::string render_session(const AccountSession& session) {
    return fmt::format("{}|{}|{}", session.token, session.refresh_token, session.expiry);
}

std::optional<AccountSession> parse_session(std::string_view text) {
    if (!text::is_valid_utf8(text)) {
        return std::nullopt;
    }
    const auto first = text.find('|');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = text.find('|', first + 1);
    // For "a|b|1700" the bars are at 1 and 3, and the search from 4 has to find nothing.
    if (second == std::string_view::npos || text.find('|', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    AccountSession session;
    session.token = std::string(text.substr(0, first));
    session.refresh_token = std::string(text.substr(first + 1, second - first - 1));
    std::string_view expiry = text.substr(second + 1);
    // from_chars does not take a plus sign. Only one is removed, so "++5" still fails the digit
    // test.
    if (expiry.starts_with('+')) {
        expiry.remove_prefix(1);
    }
    if (session.token.empty() || session.refresh_token.empty() || expiry.empty() ||
        !std::all_of(expiry.begin(), expiry.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), session.expiry);
    // Digits alone can still be too large for 64 bits, which from_chars reports as an error.
    if (ec != std::errc() || end != expiry.data() + expiry.size()) {
        return std::nullopt;
    }
    return session;
}

SessionFile SessionFile::for_user() {
    if (auto folder = roaming_program_folder()) {
        return SessionFile(*folder / "session.bin");
    }
    return SessionFile(std::nullopt);
}

SessionFile::SessionFile(std::optional<std::filesystem::path> file, platform::ProtectOptions protection)
    : file_(std::move(file)), protection_(std::move(protection)) {}

std::optional<AccountSession> SessionFile::load() const {
    if (!file_) {
        return std::nullopt;
    }
    const auto plain = read_protected(*file_, protection_);
    if (!plain) {
        return std::nullopt;
    }
    return parse_session(*plain);
}

std::expected<void, std::string> SessionFile::save(const AccountSession& session) const {
    if (!file_) {
        return std::unexpected(fmt::format("{} indisponível", audio::platform_words::kUserDataFolder));
    }
    return write_protected(*file_, render_session(session), protection_);
}

void SessionFile::remove() const {
    if (file_) {
        std::error_code ec;
        std::filesystem::remove(*file_, ec);
    }
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number if
    // converted.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool session_needs_refresh(const AccountSession& session, std::uint64_t now) {
    // At 1000 this gives 1060, so an expiry of 1060 asks for a refresh and 1061 does not. Near the
    // maximum the sum is capped, since wrapping would make an old session look fresh.
    const std::uint64_t soon =
        now > std::numeric_limits<std::uint64_t>::max() - 60 ? std::numeric_limits<std::uint64_t>::max() : now + 60;
    return soon >= session.expiry;
}

}  // namespace vesk::app
