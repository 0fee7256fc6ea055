#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vesk::app {

// What the translation test gathered: the recognised speech and its translation, whitespace-normalised,
// and the first speech-start-to-translated-audio measurement.
struct TranslationTestResult {
    std::string heard;
    std::string translated;
    std::optional<std::chrono::microseconds> latency;
};

}  // namespace vesk::app
