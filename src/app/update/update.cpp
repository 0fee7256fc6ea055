/*
 * Asks the account service for the current release, compares it with the running version, and
 * downloads an installer to disk under a checked name. A check goes from fetch_manifest through
 * parse_version to an optional manifest; a download goes from run_update_download, which settles
 * folder and file name, to download_update, which streams the body into a partial file while
 * hashing it. The target name is given only by the final rename, after the hash has matched.
 * Nothing is kept between calls, so the caller carries the link, hash and version from the check
 * to the download.
 */
#include "app/update/update.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program_folders.h"
#include "audio/platform_words.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8_path.h"
#include "engines/api_origin.h"

namespace vesk::app {
namespace {

bool in_2xx(long status) {
    return status >= 200 && status <= 299;
}

// A missing field, a field that is not a string and a body that is not an object all read as
// empty, so the manifest's valid() is what rejects an incomplete answer.
std::string member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Either letter case passes, since download_update lowers the published digest before comparing.
// The 64 digits are the 32 bytes of a SHA-256.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Changes only A to Z, whatever the locale, so schemes, hosts and digests compare the same on
// every system.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

std::optional<std::uint64_t> parse_part(std::string_view part) {
    if (part.starts_with('+')) {
        part.remove_prefix(1);
    }
    // An empty piece, like the one between the dots of "1..2", would otherwise pass all_of, which
    // is true for no characters.
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;  // more than 64 bits
    }
    return value;
}

// https anywhere; plain http only to this machine (a test or a local mirror), as for the services.
bool download_address_allowed(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    const std::string scheme = lower_ascii(url.substr(0, scheme_end));
    if (scheme == "https") {
        return url.size() > scheme_end + 3;
    }
    if (scheme != "http") {
        return false;
    }
    std::string_view authority = url.substr(scheme_end + 3);
    // The authority ends at the first "/", "?" or "#"; without one, the npos from find_first_of
    // keeps the whole rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // What stands before an "@" is user information, not the host: in "localhost:1@other" the cut
    // at the colon below would yield "localhost" while the request went to "other".
    if (authority.find('@') != std::string_view::npos) {
        return false;
    }
    std::string_view host = authority;
    // An IPv6 literal contains colons itself, so it is cut after its bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty.
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return engines::is_loopback_host(lower_ascii(host));
}

// The partial file of one download: written chunk by chunk, hashed as it goes.
class PartialFile {
  public:
    std::expected<void, std::string> open(const std::filesystem::path& path) {
        auto file = files::AppendFile::create(path, files::Access::Shared);
        if (!file) {
            return std::unexpected(fmt::format("{}: {}", utf8_of(path), files::describe(file.error())));
        }
        file_ = std::move(*file);
        return {};
    }
    bool is_open() const { return file_.has_value(); }

    // Needs a successful open() first, as file_ is dereferenced unchecked; on_data tests is_open()
    // for this. The chunk is hashed before it is appended, so after a failed append the digest no
    // longer describes the file and the download must end.
    std::expected<void, std::string> write(std::string_view chunk) {
        hash_.update(chunk);
        if (auto appended = file_->append(chunk); !appended) {
            return std::unexpected(files::describe(appended.error()));
        }
        return {};
    }

    // Does nothing when no file was opened. file_ stays set after closing, so is_open() tells that
    // a file was opened, not that it still accepts writes.
    std::expected<void, std::string> close() {
        if (!file_) {
            return {};
        }
        if (auto closed = file_->close(); !closed) {
            return std::unexpected(files::describe(closed.error()));
        }
        return {};
    }

    // Finishes the running hash, so it belongs after the last write and is called once.
    std::string digest_hex() { return hash_.finish_hex(); }

  private:
    std::optional<files::AppendFile> file_;
    Sha256 hash_;
};

}  // namespace

std::optional<AppVersion> parse_version(std::string_view text) {
    std::string_view rest = text::trim(text);
    while (rest.starts_with('v')) {
        rest.remove_prefix(1);
    }
    rest = rest.substr(0, rest.find_first_of("-+"));
    // Parts not given stay 0, which is how "1.2" becomes 1.2.0.
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = rest.find('.', start);
        const auto piece = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Tested before the piece is parsed, so a fourth piece, even the empty one after the last
        // dot of "1.2.3.", returns here and parts is not written past its end.
        if (count == 3) {
            return std::nullopt;
        }
        const auto value = parse_part(piece);
        if (!value) {
            return std::nullopt;
        }
        parts[count++] = *value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return AppVersion{parts[0], parts[1], parts[2]};
}

std::expected<UpdateManifest, std::string> fetch_manifest(std::string_view base, const UpdateSettings& settings) {
    http::Request request;
    request.url = fmt::format("{}/v1/app/version?platform={}&channel=stable", base,
                              audio::platform_words::kUpdatePlatform);
    request.timeout = settings.manifest_timeout;
    request.cancel = settings.cancel;
    request.max_body_bytes = 64 * 1024;  // a few short fields
    const auto response = http::perform(request);
    if (!response) {
        return std::unexpected(fmt::format("sem resposta do servidor: {}", response.error().message));
    }
    if (!in_2xx(response->status)) {
        return std::unexpected(fmt::format("servidor respondeu {}", response->status));
    }
    nlohmann::json body;
    // The parser throws on malformed text; the catch turns that into an error text like the other
    // failures.
    try {
        body = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("resposta inválida: {}", e.what()));
    }
    UpdateManifest manifest;
    manifest.version = member(body, "version");
    manifest.notes_url = member(body, "notes_url");
    manifest.download_url = member(body, "download_url");
    // Surrounding whitespace would make the digest longer than 64 characters, and is_hex_digest
    // would later refuse it.
    manifest.sha256 = std::string(text::trim(member(body, "sha256")));
    if (!manifest.valid()) {
        return std::unexpected(std::string("manifesto sem versão, link ou hash"));
    }
    return manifest;
}

UpdateCheckResult check_for_update(std::string_view base, const UpdateSettings& settings,
                                   std::string_view current) {
    auto manifest = fetch_manifest(base, settings);
    if (!manifest) {
        return std::unexpected(std::move(manifest.error()));
    }
    const auto published = parse_version(manifest->version);
    const auto running = parse_version(current);
    // Parts compare as numbers, major first, so 0.10.0 is newer than 0.9.0. If either version
    // cannot be parsed the result is "no update", not an error.
    if (published && running && *published > *running) {
        return std::optional<UpdateManifest>(std::move(*manifest));
    }
    return std::optional<UpdateManifest>();
}

std::optional<std::filesystem::path> updates_folder() {
    if (auto folder = local_program_folder()) {
        return *folder / "updates";
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> update_target(const std::filesystem::path& folder,
                                                                std::string_view version) {
    // parse_version alone is not enough: it ignores everything after the first "-" or "+", so
    // "1.0-/../x" would parse as 1.0.0 and carry its slashes into the path.
    const bool plain = std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '+' || c == '-';
    });
    if (version.empty() || !plain || !parse_version(version)) {
        return std::unexpected(std::string("versão inválida"));
    }
    return folder / fmt::format("falandro-{}{}", version, audio::platform_words::kInstallerExtension);
}

std::expected<std::filesystem::path, std::string> download_update(const std::string& url,
                                                                  std::string_view published_sha256,
                                                                  const std::filesystem::path& target,
                                                                  const ProgressSink& progress,
                                                                  const UpdateSettings& settings) {
    // Digest and address are checked before any request or file is made, so a refusal leaves
    // nothing on disk.
    if (!is_hex_digest(published_sha256)) {
        return std::unexpected(std::string("hash publicado inválido"));
    }
    if (!download_address_allowed(url)) {
        return std::unexpected(
            std::string("endereço do download recusado: só https (http só neste computador)"));
    }
    // Kept in the target's own folder, so the final rename does not have to move the data to
    // another volume.
    const auto partial = std::filesystem::path(target).replace_extension("part");

    http::Request request;
    request.url = url;
    request.timeout = settings.download_timeout;
    request.follow_redirects = true;
    request.max_body_bytes = 512ull * 1024 * 1024;  // an installer, with room to spare
    request.cancel = settings.cancel;

    PartialFile file;
    // Set once an answer has begun; it later decides between "interrompido" and "falhou" in the
    // error text.
    std::optional<long> status;
    std::optional<std::string> stopped;  // why this side ended the transfer
    std::uint64_t declared = 0;
    std::uint64_t received = 0;
    // Starting at -2 lets the first report be 0 percent, since 0 >= -2 + 2; after that a report
    // needs a gain of at least 2.
    int last_reported = -2;

    http::StreamCallbacks callbacks;
    // This callback returns nothing, so it cannot end the transfer itself: it records the reason
    // in stopped, and on_data refuses the first chunk.
    callbacks.on_start = [&](const http::Response& head) {
        status = head.status;
        if (!in_2xx(head.status)) {
            stopped = fmt::format("download respondeu {}", head.status);
            return;
        }
        // Without a declared length this stays 0, and on_data then reports no progress, which also
        // avoids a division by zero.
        declared = head.content_length.value_or(0);
        if (auto made = files::create_private_dirs(partial.parent_path()); !made) {
            stopped = files::describe(made.error());
            return;
        }
        if (auto opened = file.open(partial); !opened) {
            stopped = opened.error();
        }
    };
    callbacks.on_data = [&](std::string_view chunk) {
        if (stopped || !file.is_open()) {
            return false;
        }
        if (auto written = file.write(chunk); !written) {
            stopped = fmt::format("gravar: {}", written.error());
            return false;
        }
        received += chunk.size();
        if (declared > 0 && progress) {
            // The fraction is cut off, not rounded: 299 of 1000 bytes is 29 percent.
            const auto percent =
                static_cast<int>(static_cast<double>(received) / static_cast<double>(declared) * 100.0);
            if (percent >= last_reported + 2) {
                last_reported = percent;
                progress(static_cast<float>(percent));
            }
        }
        return true;
    };

    const auto response = http::perform_streaming(request, callbacks);
    // Looked at before the response, because a transfer ended from this side has its real reason
    // here, not in the HTTP client's message.
    if (stopped) {
        return std::unexpected(*stopped);
    }
    if (!response) {
        const auto& reason = response.error().message;
        return std::unexpected(status ? fmt::format("download interrompido: {}", reason)
                                      : fmt::format("download falhou: {}", reason));
    }
    if (!file.is_open()) {
        // on_start always runs for an answer; this is only reached if it never did.
        return std::unexpected(std::string("download falhou: resposta vazia"));
    }
    // Closing comes before the digest check and the rename, so a write error that only shows on
    // closing still stops the file from getting its final name.
    if (auto closed = file.close(); !closed) {
        return std::unexpected(fmt::format("gravar: {}", closed.error()));
    }
    // On a mismatch the partial file is removed; the error code of the removal is ignored so that
    // the caller gets the mismatch as the reason.
    if (file.digest_hex() != lower_ascii(published_sha256)) {
        std::error_code ec;
        std::filesystem::remove(partial, ec);
        return std::unexpected(std::string("o arquivo baixado não confere com o hash publicado"));
    }
    std::error_code ec;
    // An existing file of that name, such as an earlier download of the same version, is replaced.
    std::filesystem::rename(partial, target, ec);
    if (ec) {
        return std::unexpected(fmt::format("{}: {}", utf8_of(target), files::describe(ec)));
    }
    return target;
}

std::expected<std::filesystem::path, std::string> run_update_download(
    const std::string& url, std::string_view published_sha256, std::string_view version,
    const ProgressSink& progress, std::optional<std::filesystem::path> folder, const UpdateSettings& settings) {
    // A folder given by the caller wins; updates_folder() is asked only without one, and may
    // itself have none to offer.
    if (!folder) {
        folder = updates_folder();
    }
    if (!folder) {
        return std::unexpected(std::string("sem pasta para o download"));
    }
    auto target = update_target(*folder, version);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    return download_update(url, published_sha256, *target, progress, settings);
}

}  // namespace vesk::app
