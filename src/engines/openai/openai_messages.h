#pragma once

#include <span>
#include <string>
#include <string_view>

// The three messages the program sends to the realtime-translation service, as compact JSON text.
namespace vesk::engines::openai_messages {

// The service wants a bare language: cut at the first "-" or "_" and lower-cased ("pt-BR" -> "pt").
std::string output_language(std::string_view target_language);

// "session.update" with the output language and, when asked, the input transcription model.
std::string session_update(std::string_view target_language, bool input_transcription);

// "session.input_audio_buffer.append" carrying 24 kHz samples as Base64 of 16-bit little-endian PCM.
std::string audio_append(std::span<const float> samples_24k);

// "session.close": the input has ended.
std::string session_close();

}  // namespace vesk::engines::openai_messages
