#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/platform_words.h"
#include "pipeline/modes.h"

namespace vesk::app {

// The user's settings, in the order of the file and of the settings page's JSON. Text settings keep what
// the user wrote; their meaning comes from the parse_* functions below, the one place that knows the
// accepted spellings.
struct Config {
    std::string target_language = "en-US";
    std::string mic;
    std::string output = "CABLE-A Input";
    std::string hotkey = "Ctrl+Alt+T";
    std::string mute_hotkey = "Ctrl+Alt+M";
    bool cues = true;
    bool captions = false;
    std::string interrupt = "duck";
    bool quick_phrases = false;
    bool start_translating = false;
    std::string engine = "gemini";
    float mic_max_gain_db = 20.0f;
    bool translate_incoming = true;
    std::string my_language = "pt-BR";
    std::string remote = "CABLE-B Output";
    std::string headphones;
    std::vector<std::string> route_apps;
    std::string echo_guard = "auto";
    std::vector<std::string> engines;
    std::string engine_strategy = "ordered";
    std::vector<std::string> engines_inbound;
    std::string while_switching = "mute";
    bool economy = true;
    std::uint64_t economy_tail_ms = 500;
    bool neural_vad = true;
    std::string transcript = "off";
    std::string directions = "both";

    bool operator==(const Config&) const = default;
};

using pipeline::InterruptMode;
enum class EchoGuardMode : std::uint8_t { Auto, On, Gate, Off };
enum class EngineStrategy : std::uint8_t { Ordered, Cheapest };
enum class WhileSwitching : std::uint8_t { Mute, Original };
enum class TranscriptMode : std::uint8_t { Off, Mine, Both };
using pipeline::DirectionMode;

InterruptMode parse_interrupt(std::string_view value);
EchoGuardMode parse_echo_guard(std::string_view value);
EngineStrategy parse_engine_strategy(std::string_view value);
WhileSwitching parse_while_switching(std::string_view value);
TranscriptMode parse_transcript(std::string_view value);
DirectionMode parse_directions(std::string_view value, bool translate_incoming);
inline DirectionMode direction_mode(const Config& c) {
    return parse_directions(c.directions, c.translate_incoming);
}

// The numbers as the run uses them, within the settings page's limits: a file edited by hand may hold any
// value, and one near the type's limit would overflow the deadlines built from it. The record itself keeps
// what the file says.
std::chrono::milliseconds limited_economy_tail(const Config& c);  // 200..3000 ms
float limited_mic_max_gain_db(const Config& c);                   // 0..30 dB; not a number: the default

// "config.toml" in "Falandro" under the roaming data folder; "./config.toml" when there is none.
std::filesystem::path default_config_path();
// The folder of the run with the configuration at `config_path` (its log, lock and transcripts): the
// file's own, or the working folder for a bare file name.
std::filesystem::path config_folder(const std::filesystem::path& config_path);
// "vesk.toml" in "VESK" under the roaming data folder, when there is one.
std::optional<std::filesystem::path> legacy_config_path();

// Reads the file, creating it with the defaults when it does not exist. Errors are the texts users see.
std::expected<Config, std::string> load_config(const std::filesystem::path& path);
Config load_config_or_default(const std::filesystem::path& path);
// The header comment, an empty line, then the TOML body.
std::string render_config(const Config& config);
// Validates, writes (atomically) and returns the record as read back; the file is untouched on failure.
std::expected<Config, std::string> save_config(const std::filesystem::path& path, const Config& config);

// The TOML body parsed into a record (missing keys take their defaults, unknown keys are ignored); the
// error is the reader's text without the path.
std::expected<Config, std::string> parse_config_text(std::string_view text);

// The JSON form used by the settings page: the same keys in the same order.
nlohmann::ordered_json config_to_json(const Config& config);
std::expected<Config, std::string> config_from_json(const nlohmann::ordered_json& json);
// How a JSON value is named in a type error: "string \"x\"", "integer `3`", "sequence", "map"…
std::string describe_json_for_error(const nlohmann::ordered_json& value);

// The 74 comment lines that open the file, in the words of the system it runs on (or of another, to
// check its texts).
std::string config_header(const audio::platform_words::Words& words = audio::platform_words::kThis);

}  // namespace vesk::app
