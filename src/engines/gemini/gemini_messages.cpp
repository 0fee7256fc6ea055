/*
 * Writes the JSON messages sent to the service and reads sample rates, token usage and error text
 * out of its replies. The functions keep no session state, and outgoing messages are serialised
 * through gemini_compact. The readers treat replies as untyped input: a missing or wrongly typed
 * field gives a default or nullopt instead of an exception.
 */
#include "engines/gemini/gemini_messages.h"

#include <array>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace vesk::engines {
namespace {

using nlohmann::json;

constexpr std::string_view kInputMime = "audio/pcm;rate=16000";
constexpr std::array<std::uint32_t, 7> kKnownRates{8'000, 16'000, 22'050, 24'000, 32'000, 44'100, 48'000};

// A non-negative integer count, or nothing (floats such as 12.0 and negative numbers are not counts).
std::optional<std::uint64_t> token_count(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Signed storage can still hold a non-negative value, for example in JSON built in code, so
    // the sign is checked before the cast.
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return static_cast<std::uint64_t>(signed_value);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string gemini_compact(const json& value) {
    // An indent of -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8
    // instead of escaping them.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string gemini_error_text(const json& error) {
    if (error.is_object()) {
        json flat = json::object();
        for (const auto& [name, value] : error.items()) {
            // Structured values are skipped before they are copied or dumped:
            // {"code":400,"details":[1]} becomes {"code":400}.
            if (!value.is_structured()) {
                flat[name] = value;
            }
        }
        return gemini_compact(flat);
    }
    if (error.is_array()) {
        json flat = json::array();
        for (const auto& value : error) {
            if (!value.is_structured()) {
                flat.push_back(value);
            }
        }
        return gemini_compact(flat);
    }
    return gemini_compact(error);
}

std::string gemini_setup_message(const GeminiSettings& settings, std::string_view target_language,
                                 const std::optional<std::string>& handle) {
    json setup = {
        {"model", "models/" + settings.model},
        {"generationConfig",
         {{"responseModalities", json::array({"AUDIO"})},
          {"translationConfig",
           {{"targetLanguageCode", std::string(target_language)},
            {"echoTargetLanguage", settings.echo_target_language}}}}},
        {"inputAudioTranscription", json::object()},
        {"outputAudioTranscription", json::object()},
    };
    // With resumption on, the field is written even without a handle, as an empty object; with it
    // off, any handle is ignored.
    if (settings.session_resumption) {
        setup["sessionResumption"] = handle ? json{{"handle", *handle}} : json::object();
    }
    return gemini_compact(json{{"setup", std::move(setup)}});
}

std::string gemini_audio_message(std::span<const std::uint8_t> pcm16) {
    const json message = {
        {"realtimeInput", {{"audio", {{"data", base64::encode(pcm16)}, {"mimeType", kInputMime}}}}}};
    return gemini_compact(message);
}

const std::string& gemini_keep_alive_message() {
    // 16,000 samples per second for 0.1 s at 2 bytes each make 3,200 bytes. The message is encoded
    // once, on first use, and the returned reference stays valid for later calls.
    static const std::string message = gemini_audio_message(std::vector<std::uint8_t>(3'200, 0));
    return message;
}

std::string gemini_end_message() {
    return gemini_compact(json{{"realtimeInput", {{"audioStreamEnd", true}}}});
}

std::uint32_t gemini_part_rate(std::string_view mime_type) {
    const auto at = mime_type.find("rate=");
    if (at == std::string_view::npos) {
        return kGeminiDefaultOutputRateHz;
    }
    std::string_view value = mime_type.substr(at + 5);
    // Text from a second "rate=" on is cut off, then trailing non-digits go:
    // "rate=16000;rate=8000" leaves "16000;" and then "16000".
    value = value.substr(0, value.find("rate="));
    while (!value.empty() && (value.back() < '0' || value.back() > '9')) {
        value.remove_suffix(1);
    }
    // std::from_chars does not accept a leading plus sign.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
    }
    std::uint32_t rate = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
    // The number must use up the whole text; a value too large for 32 bits sets ec and also gives
    // the default.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return kGeminiDefaultOutputRateHz;
    }
    // The session core builds a resampler from this rate and calls value() on the result, so
    // arbitrary numbers from a reply are kept away from it.
    for (const auto known : kKnownRates) {
        if (rate == known) {
            return rate;
        }
    }
    return kGeminiDefaultOutputRateHz;
}

std::optional<EngineEvent::Usage> gemini_usage(const json& message) {
    const auto usage = message.find("usageMetadata");
    if (usage == message.end() || !usage->is_object()) {
        return std::nullopt;
    }
    const auto prompt_it = usage->find("promptTokenCount");
    if (prompt_it == usage->end()) {
        return std::nullopt;
    }
    const auto prompt = token_count(*prompt_it);
    if (!prompt) {
        return std::nullopt;
    }
    const auto response_it = usage->find("responseTokenCount");
    // A missing or malformed response count reads as 0, while a bad prompt count above drops the
    // whole report.
    const auto response = response_it == usage->end() ? std::nullopt : token_count(*response_it);
    const std::uint64_t response_tokens = response.value_or(0);
    // The rates are per million tokens: 2,000 prompt and 1,000 response tokens give (7,000 +
    // 21,000) / 1,000,000 = 0.028.
    const double cost =
        (static_cast<double>(*prompt) * 3.5 + static_cast<double>(response_tokens) * 21.0) / 1'000'000.0;
    return EngineEvent::Usage(*prompt, response_tokens, 0.0, cost);
}

}  // namespace vesk::engines
