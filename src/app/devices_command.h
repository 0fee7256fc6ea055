#pragma once

#include <expected>
#include <string>

#include "audio/audio_backend.h"

namespace vesk::app {

// The "devices" command: the full text to print on standard output, or the error text for the error exit.
std::expected<std::string, std::string> devices_command();

// The same listing from a given backend.
std::expected<std::string, std::string> device_listing(audio::AudioBackend& backend);

}  // namespace vesk::app
