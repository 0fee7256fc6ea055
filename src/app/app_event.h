#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "app/jobs/job_events.h"
#include "app/preflight/translation_test_result.h"
#include "app/ui/tray_model.h"
#include "app/ui/web_window.h"
#include "pipeline/phrases/phrase_bank.h"
#include "pipeline/pipeline_event.h"

namespace vesk::app {

// What happened to the tray icon; only a left click (on release) does anything.
struct TrayIconEvent {
    enum class Kind : std::uint8_t { LeftClickUp, Other };
    Kind kind = Kind::Other;
};

struct MenuEvent {
    MenuItem item = MenuItem::Quit;
};

struct HotkeyEvent {
    std::uint32_t id = 0;
    bool pressed = false;
};

struct PipelineAppEvent {
    pipeline::DirectedEvent event;
};

// Requests that reach the loop from outside the window system: a signal, or a command of a second process.
struct ControlEvent {
    enum class Kind : std::uint8_t { Quit, ToggleTranslation, ToggleMute, TranslationTest, ShowWindow };
    Kind kind = Kind::Quit;
};

// The minutes job's one result: the minutes file, or why there is none.
struct MinutesDone {
    std::expected<std::filesystem::path, std::string> result;
};

// The quick-phrase preparation's result: its summary and the banks of `target_language` and `my_language`
// (absent when they hold no clip).
struct QuickPhrasesReady {
    std::string summary;
    std::shared_ptr<const pipeline::PhraseBank> target_bank;
    std::shared_ptr<const pipeline::PhraseBank> my_bank;
};

// The translation test's outcome: what it gathered, or why it could not run.
struct TestDone {
    std::expected<TranslationTestResult, std::string> outcome;
};

// What the settings window and the captions window told the loop (page messages, close requests).
struct SettingsPageEvent {
    PageSignal signal;
};

struct CaptionsPageEvent {
    PageSignal signal;
};

// The run loop's one event type; every thread reaches the loop by posting one of these.
using AppEvent =
    std::variant<TrayIconEvent, MenuEvent, HotkeyEvent, PipelineAppEvent, ControlEvent, MinutesDone, JobEvent,
                 QuickPhrasesReady, TestDone, SettingsPageEvent, CaptionsPageEvent>;

}  // namespace vesk::app
