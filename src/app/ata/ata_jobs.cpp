/*
 * Finds the newest transcript in a folder and runs the minutes generation for it on a background
 * thread. AtaJobs::start launches a thread that calls minutes_for_latest_transcript and passes its
 * result to `done_` on that same thread. The jobs share one cancel flag, which the destructor sets
 * before joining them.
 */
#include "app/ata/ata_jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8_path.h"

namespace vesk::app {

std::expected<std::filesystem::path, std::string> latest_transcript(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> kept;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (!ec) {
        for (const auto& entry : it) {
            const auto& path = entry.path();
            const std::string stem = utf8_of(path.stem());
            if (path.extension() == ".md" && !stem.ends_with("-ata") && !entry.is_directory(ec)) {
                kept.push_back(path);
            }
        }
    }
    // A folder that cannot be opened ends here too, with the same message as one without
    // transcripts.
    if (kept.empty()) {
        return std::unexpected(fmt::format(
            "nenhuma transcrição em {} (ligue a transcrição nas configurações)", utf8_of(folder)));
    }
    return *std::max_element(kept.begin(), kept.end());
}

std::expected<std::filesystem::path, std::string> minutes_for_latest_transcript(
    const std::filesystem::path& folder, const std::optional<std::string>& api_key,
    const AtaOptions& options) {
    // The transcript is looked up before the key, so with both missing the user hears about the
    // transcript.
    auto transcript = latest_transcript(folder);
    if (!transcript) {
        return std::unexpected(transcript.error());
    }
    if (!api_key || api_key->empty()) {
        return std::unexpected(std::string("defina GEMINI_API_KEY no .env para gerar a ata"));
    }
    return generate_minutes(*transcript, *api_key, kAtaModels[0], options);
}

AtaJobs::AtaJobs(Done done, std::function<AtaOptions()> options)
    : done_(std::move(done)), options_(std::move(options)) {}

AtaJobs::~AtaJobs() {
    // Must come before the join: otherwise the destructor would sit through running requests and
    // pauses.
    cancel_ = true;
    MutexLock lock(mutex_);
    threads_.clear();  // joins
}

void AtaJobs::start(std::filesystem::path folder, std::optional<std::string> api_key) {
    // Options are made afresh for each job, on the caller's thread; the flag set next replaces
    // whatever `cancel` they carried.
    AtaOptions options = options_();
    options.cancel = &cancel_;
    MutexLock lock(mutex_);
    threads_.emplace_back(
        [this, folder = std::move(folder), key = std::move(api_key), options = std::move(options)] {
            done_(minutes_for_latest_transcript(folder, key, options));
        });
}

}  // namespace vesk::app
