#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_event.h"
#include "app/preflight/translation_test_result.h"
#include "audio/audio_backend.h"
#include "engines/engine.h"
#include "engines/runtime.h"
#include "pipeline/pipeline_config.h"

namespace vesk::app {

// The test's waits, with the product's values as defaults; tests shrink them.
struct TranslationTestTiming {
    std::chrono::milliseconds ready_wait{20'000};
    std::chrono::milliseconds poll{20};
    std::chrono::milliseconds collect{16'000};
    std::chrono::milliseconds cue_off_wait{400};
};

// What the test runs with: the run's audio back end, engine set-up and runtime, and one direction from the
// run's microphone to the headphones, translating into `target_language`.
struct TranslationTestSetup {
    audio::AudioBackend* backend = nullptr;
    engines::EnginePtr engine;
    engines::Runtime* runtime = nullptr;
    pipeline::DirectionConfig direction;
    pipeline::PipelineTiming pipeline_timing;
    pipeline::VoiceEstimatorFactory make_estimator;
    TranslationTestTiming timing;
    // Once set, the test ends as soon as it can (the run is leaving).
    const std::atomic<bool>* cancel = nullptr;
};

// Runs a temporary direction: waits for the engine, beeps, gathers what the engine understood and
// translated, beeps again and shuts the direction down. The error text says why it could not run.
std::expected<TranslationTestResult, std::string> run_translation_test(const TranslationTestSetup& setup);

// The text shown to the user for a result.
std::string translation_test_text(const TranslationTestResult& result, std::string_view target_language);

// The latency for the log: whole milliseconds ("840 ms"), or "—".
std::string translation_test_latency(const std::optional<std::chrono::microseconds>& latency);

inline constexpr std::string_view kTranslationTestCaption = "Falandro — teste da tradução";

// The test on a thread of its own, posting `TestDone`. Destroying the job ends the test early and waits.
class TranslationTestJob {
  public:
    TranslationTestJob(TranslationTestSetup setup, std::function<void(AppEvent)> post);
    ~TranslationTestJob();
    TranslationTestJob(const TranslationTestJob&) = delete;
    TranslationTestJob& operator=(const TranslationTestJob&) = delete;

  private:
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace vesk::app
