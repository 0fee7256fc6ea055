#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "app/job_events.h"
#include "app/tray_model.h"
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
    enum class Kind : std::uint8_t { Quit, ToggleTranslation, ToggleMute };
    Kind kind = Kind::Quit;
};

// The minutes job's one result: the minutes file, or why there is none.
struct MinutesDone {
    std::expected<std::filesystem::path, std::string> result;
};

// The run loop's one event type; every thread reaches the loop by posting one of these.
using AppEvent =
    std::variant<TrayIconEvent, MenuEvent, HotkeyEvent, PipelineAppEvent, ControlEvent, MinutesDone, JobEvent>;

}  // namespace vesk::app
