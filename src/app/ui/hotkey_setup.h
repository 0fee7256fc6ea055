#pragma once

#include <cstdint>
#include <string>

#include "app/run_controller.h"
#include "app/run_ui.h"
#include "common/app_log.h"

namespace vesk::app {

enum class HotkeyRole : std::uint8_t { Translate, Mute };

// One hotkey from the configuration: parsed and registered, or logged as unusable and labelled "o menu".
HotkeyRegistration register_configured_hotkey(RunUi& ui, AppLog& log, const std::string& text,
                                              HotkeyRole role);

}  // namespace vesk::app
