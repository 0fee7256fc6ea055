/*
 * Passes the contents of a file through the platform's protection in both directions: a read
 * unprotects the bytes it finds, a write seals the text before anything reaches the disk. Reading
 * folds its failures into nothing, while writing names the step that failed.
 */
#include "app/keys/protected_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "audio/platform_words.h"
#include "common/files.h"
#include "common/utf8_path.h"

namespace vesk::app {

std::optional<std::string> read_protected(const std::filesystem::path& file,
                                          const platform::ProtectOptions& protection) {
    const auto bytes = files::read(file);
    if (!bytes) {
        return std::nullopt;
    }
    return platform::unprotect(*bytes, protection);
}

std::expected<void, std::string> write_protected(const std::filesystem::path& file, std::string plain,
                                                 const platform::ProtectOptions& protection) {
    if (auto made = files::create_private_dirs(file.parent_path()); !made) {
        std::fill(plain.begin(), plain.end(), '\0');
        return std::unexpected(files::describe(made.error()));
    }
    auto sealed = platform::protect(plain, protection);
    // Wiped before the result is checked, so the failure return below leaves with a cleared buffer
    // too. This overwrites the by-value parameter; a caller that passed a copy still holds its own
    // text.
    std::fill(plain.begin(), plain.end(), '\0');
    if (!sealed) {
        return std::unexpected(fmt::format("{}: {}", audio::platform_words::kUserProtection, sealed.error()));
    }
    if (auto written = files::write_private(file, *sealed); !written) {
        return std::unexpected(fmt::format("{}: {}", utf8_of(file), files::describe(written.error())));
    }
    return {};
}

}  // namespace vesk::app
