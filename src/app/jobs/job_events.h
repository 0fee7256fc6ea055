#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "app/auth/account_session.h"
#include "app/update/update.h"

namespace vesk::app {

// What the background jobs hand back to the run loop, one event per result (and progress while a download
// runs).
struct UpdateCheckEvent {
    UpdateCheckResult result;  // a newer manifest, nothing when current, or the error text
};

struct UpdateProgressEvent {
    float percent = 0.0f;
};

struct UpdateDownloadEvent {
    std::expected<std::filesystem::path, std::string> result;  // the verified file or the error text
};

// The result of a login or of a session refresh; both are handled the same way.
struct AccountEvent {
    std::expected<AccountSession, std::string> result;
};

using JobEvent = std::variant<UpdateCheckEvent, UpdateProgressEvent, UpdateDownloadEvent, AccountEvent>;

}  // namespace vesk::app
