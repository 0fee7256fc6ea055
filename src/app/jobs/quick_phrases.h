#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_event.h"
#include "pipeline/phrases/phrase_bank.h"

namespace vesk::app {

// Where missing voices are asked for: the OpenAI speech endpoint and the key (empty: no key).
struct SpeechService {
    std::expected<std::string, std::string> url;  // or why the configured origin is unusable
    std::string key;
    std::chrono::milliseconds timeout{30'000};
    const std::atomic<bool>* cancel = nullptr;
};

// "/v1/audio/speech" on the OpenAI origin: VESK_OPENAI_BASE from the process environment, else the public
// API. An unusable origin is "VESK_OPENAI_BASE inválida: <reason>".
std::expected<std::string, std::string> speech_url_from_environment();

// OPENAI_API_KEY from the run's key source, as the engines read it (a key set or cleared from the settings
// page counts), without the spaces a paste leaves around it; empty when there is none.
std::string speech_key();

// One language's voices: the message of the generation (none when nothing was asked for), the loading
// message and the bank (null when it holds no clip).
struct PreparedLanguage {
    std::optional<std::string> generation;
    std::string loading;
    std::shared_ptr<const pipeline::PhraseBank> bank;
};

// Asks for the voice files missing in `phrases_dir`/<language> (only with a key), then loads the bank.
PreparedLanguage prepare_language(const std::filesystem::path& phrases_dir, const std::string& language,
                                  const SpeechService& service);

// Both languages and the summary, joined by "; ", as the run loop receives them.
QuickPhrasesReady prepare_quick_phrases(const std::filesystem::path& config_dir,
                                        const std::string& target_language, const std::string& my_language,
                                        const SpeechService& service);

// The preparation on a thread of its own, posting its one result. Destroying the job cancels a request
// under way and waits for the thread.
class QuickPhrasesJob {
  public:
    QuickPhrasesJob(std::filesystem::path config_dir, std::string target_language, std::string my_language,
                    std::function<void(AppEvent)> post);
    ~QuickPhrasesJob();
    QuickPhrasesJob(const QuickPhrasesJob&) = delete;
    QuickPhrasesJob& operator=(const QuickPhrasesJob&) = delete;

  private:
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace vesk::app
