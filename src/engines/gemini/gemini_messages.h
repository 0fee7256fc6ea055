#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engines/engine_event.h"
#include "engines/gemini/gemini_settings.h"

// The Live API's messages as this engine writes and reads them. Written JSON is compact with sorted keys.
namespace vesk::engines {

inline constexpr std::uint32_t kGeminiInputRateHz = 16'000;
inline constexpr std::uint32_t kGeminiDefaultOutputRateHz = 24'000;

// The first message on every connection; `handle` resumes an earlier service session.
std::string gemini_setup_message(const GeminiSettings& settings, std::string_view target_language,
                                 const std::optional<std::string>& handle);

// One piece of 16 kHz 16-bit little-endian PCM.
std::string gemini_audio_message(std::span<const std::uint8_t> pcm16);

// 100 ms of silence at the input rate, sent when the caller has been quiet for a long time.
const std::string& gemini_keep_alive_message();

// The end of the caller's input.
std::string gemini_end_message();

// The sample rate named by a reply part's MIME type ("audio/pcm;rate=24000"); 24 000 when it names none
// or one the service does not use.
std::uint32_t gemini_part_rate(std::string_view mime_type);

// The usage a message reports, when "usageMetadata" holds a non-negative integer "promptTokenCount".
std::optional<EngineEvent::Usage> gemini_usage(const nlohmann::json& message);

// Compact JSON of a service value; invalid UTF-8 is replaced instead of throwing.
std::string gemini_compact(const nlohmann::json& value);

// The text of a service "error" value: compact JSON of the value itself when it is a plain value, or of the
// plain members of an object or elements of an array (code, message, status …); nested values are left
// out, so a hostile reply nested a million deep cannot exhaust the stack.
std::string gemini_error_text(const nlohmann::json& error);

}  // namespace vesk::engines
