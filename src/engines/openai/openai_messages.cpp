/*
 * Builds the JSON texts sent to the service; each function returns one complete message and keeps
 * no state.
 */
#include "engines/openai/openai_messages.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/text.h"
#include "engines/pcm.h"

namespace vesk::engines::openai_messages {
namespace {

// nlohmann's object keeps its keys sorted, so dump() already writes them in ascending byte order.
std::string compact(const nlohmann::json& value) {
    // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw instead.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string output_language(std::string_view target_language) {
    // Without a separator `cut` is npos and substr keeps the whole text, so "PT" gives "pt".
    const std::size_t cut = target_language.find_first_of("-_");
    return text::to_lower(target_language.substr(0, cut));
}

std::string session_update(std::string_view target_language, bool input_transcription) {
    nlohmann::json audio = {{"output", {{"language", output_language(target_language)}}}};
    if (input_transcription) {
        audio["input"] = {{"transcription", {{"model", "gpt-realtime-whisper"}}}};
    }
    return compact({{"type", "session.update"}, {"session", {{"audio", std::move(audio)}}}});
}

std::string audio_append(std::span<const float> samples_24k) {
    // 100 ms of speech, or 2400 samples, becomes 4800 bytes of PCM and 6400 Base64 characters.
    const auto pcm = float_to_pcm16(samples_24k);
    return compact({{"type", "session.input_audio_buffer.append"}, {"audio", base64::encode(pcm)}});
}

std::string session_close() {
    return compact({{"type", "session.close"}});
}

}  // namespace vesk::engines::openai_messages
