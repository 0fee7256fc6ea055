#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::app {

// The Gemini text models tried in turn while the service is overloaded; callers give the first.
inline constexpr std::array<std::string_view, 3> kAtaModels = {
    "gemini-flash-latest", "gemini-flash-lite-latest", "gemini-pro-latest"};

struct AtaOptions {
    // The API origin followed by "/v1beta/models", or why the configured origin is unusable (reported
    // only once a request would be made).
    std::expected<std::string, std::string> api_base;
    // For each request as a whole.
    std::chrono::milliseconds timeout{std::chrono::seconds(90)};
    // The pause before the next model (2, 4, 6 s); tests shrink it.
    std::function<void(std::chrono::seconds)> wait;
    // Once true, a running request ends and no further attempt starts.
    const std::atomic<bool>* cancel = nullptr;

    // The base from the environment, real pauses.
    static AtaOptions from_environment();
};

// The generateContent base from VESK_GEMINI_BASE, when the user's own environment set it (never a `.env`
// file), else the public service; the origin passes the same check as the live engine's.
std::expected<std::string, std::string> gemini_api_base_from_environment();

// Meeting minutes for the transcript at `transcript`, written as "<stem>-ata.md" beside it (private to the
// user). Blocks for the requests and the waits. Returns the minutes' path, or the error text, which never
// holds the key.
std::expected<std::filesystem::path, std::string> generate_minutes(const std::filesystem::path& transcript,
                                                                   const std::string& api_key,
                                                                   std::string_view first_model,
                                                                   const AtaOptions& options);

// The instruction given to the model, exactly as the service receives it.
std::string_view minutes_prompt();
// The compact JSON body of one request.
std::string minutes_request_body(std::string_view transcript_text);
// "# Ata — <stem>" and the line naming the transcript, before the model's text.
std::string minutes_header(const std::filesystem::path& transcript);
// Whether a failed attempt's message says the service is overloaded (the next model is worth a try).
bool is_overload(std::string_view message);

}  // namespace vesk::app
