#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

inline constexpr std::string_view kCurrentVersion = "0.1.0";

// What the account service publishes as the current release. Valid only with a version, a download link
// and a hash (the notes link may be empty).
struct UpdateManifest {
    std::string version;
    std::string notes_url;
    std::string download_url;
    std::string sha256;

    bool valid() const { return !version.empty() && !download_url.empty() && !sha256.empty(); }
    bool operator==(const UpdateManifest&) const = default;
};

struct AppVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const AppVersion&) const = default;
};

// "v1.2" is 1.2.0 and "1.2.3-beta" 1.2.3 (pre-release and build parts are ignored); "1.2.3.4", "1..2" and
// "latest" are nothing.
std::optional<AppVersion> parse_version(std::string_view text);

// Timeouts of the two requests; tests shrink them.
struct UpdateSettings {
    std::chrono::milliseconds manifest_timeout{20'000};
    std::chrono::milliseconds download_timeout{300'000};
    // Set when the run ends: a request still running stops.
    const std::atomic<bool>* cancel = nullptr;
};

// The manifest from base + "/v1/app/version?platform=<this platform>&channel=stable".
std::expected<UpdateManifest, std::string> fetch_manifest(std::string_view base,
                                                          const UpdateSettings& settings = {});

// A newer release's manifest, nothing when this version is current (equal, older or unparseable versions),
// or the error text.
using UpdateCheckResult = std::expected<std::optional<UpdateManifest>, std::string>;
UpdateCheckResult check_for_update(std::string_view base, const UpdateSettings& settings = {},
                                   std::string_view current = kCurrentVersion);

// The folder "updates" in the program's local data folder, when there is one.
std::optional<std::filesystem::path> updates_folder();

// "falandro-<version><extension>" in `folder`; the version comes from the settings page, so anything but
// ASCII letters, digits, ".", "+" and "-", or a text that is not a version, is "versão inválida" (a "/" in
// it would place the file outside the folder).
std::expected<std::filesystem::path, std::string> update_target(const std::filesystem::path& folder,
                                                                std::string_view version);

// Receives the download's progress in percent.
using ProgressSink = std::function<void(float percent)>;

// Downloads `url` to `target`, through the partial file beside it ("part" extension), verifying the body's
// SHA-256 against `published_sha256`; the verified file is renamed to `target`, whose path is returned.
// The file is never run.
std::expected<std::filesystem::path, std::string> download_update(const std::string& url,
                                                                  std::string_view published_sha256,
                                                                  const std::filesystem::path& target,
                                                                  const ProgressSink& progress,
                                                                  const UpdateSettings& settings = {});

// The download job as the settings page asks for it: the version checked and the target composed before
// any request, in `folder` (the updates folder when not given).
std::expected<std::filesystem::path, std::string> run_update_download(
    const std::string& url, std::string_view published_sha256, std::string_view version,
    const ProgressSink& progress, std::optional<std::filesystem::path> folder = std::nullopt,
    const UpdateSettings& settings = {});

}  // namespace vesk::app
