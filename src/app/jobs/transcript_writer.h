#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "common/app_log.h"
#include "common/files.h"
#include "pipeline/direction.h"

namespace vesk::app {

// The session's Markdown record: one entry per utterance of each side (the user's own speech is the
// outbound direction, the other side the inbound one), written when that side has been quiet in text for
// 2.5 s or when the run flushes. Lives on the run loop's thread; no locking.
class TranscriptWriter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Languages {
        std::string my_language;
        std::string target_language;
    };

    // Creates the file's folder (with its parents; the folder itself private to the user) and the file,
    // truncating one of the same name, and writes the header. `mode` must not be Off. The error is the
    // operating system's text.
    static std::expected<std::unique_ptr<TranscriptWriter>, std::string> create(
        const std::filesystem::path& file_path, TranscriptMode mode, Languages languages,
        Clock::time_point now);

    ~TranscriptWriter();
    TranscriptWriter(const TranscriptWriter&) = delete;
    TranscriptWriter& operator=(const TranscriptWriter&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void append_original(pipeline::Direction side, std::string_view piece, Clock::time_point now);
    void append_translation(pipeline::Direction side, std::string_view piece, Clock::time_point now);
    // Writes the utterance of each side whose last piece is at least 2.5 s old.
    void tick(Clock::time_point now);
    // Writes what each side holds, the user's side first.
    void flush();

  private:
    struct Side {
        std::string source_language;
        std::string target_language;
        std::string original;
        std::string translation;
        std::optional<Clock::duration> utterance_start;
        std::optional<Clock::time_point> last_piece;
    };

    TranscriptWriter(files::AppendFile file, std::filesystem::path path, TranscriptMode mode,
                     Languages languages, Clock::time_point start);
    Side* side_for(pipeline::Direction side, Clock::time_point now);
    void flush_side(std::size_t index);

    files::AppendFile file_;
    std::filesystem::path path_;
    TranscriptMode mode_;
    Clock::time_point session_start_;
    Side sides_[2];
};

// The run's transcript, when the configuration asks for one: logs where it goes, or why there is none.
std::unique_ptr<TranscriptWriter> open_session_transcript(const std::filesystem::path& config_path,
                                                          const Config& config, AppLog& log,
                                                          TranscriptWriter::Clock::time_point now,
                                                          std::chrono::system_clock::time_point wall_now);

// "transcripts" in the configuration's folder ("." when the path has none).
std::filesystem::path transcripts_folder(const std::filesystem::path& config_path);

// "2026-12-11_161700_UTC.md" for that instant (an instant before 1970 counts as 1970-01-01 00:00:00).
std::string transcript_file_name(std::chrono::system_clock::time_point wall_now);

// The file's opening lines; the scope notice only when both sides are recorded.
std::string transcript_header(std::string_view stem, TranscriptMode mode);

// One entry: elapsed time since the session's start (hours not wrapped), side label, language pair and
// both texts with their white space normalised.
std::string transcript_entry(std::chrono::nanoseconds elapsed, pipeline::Direction side,
                             std::string_view source_language, std::string_view target_language,
                             std::string_view original, std::string_view translation);

}  // namespace vesk::app
