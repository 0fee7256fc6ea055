#include "app/devices_command.h"

namespace vesk::app {

// Waiting for the audio backend: until it exists the command says so instead of printing a listing.
std::expected<std::string, std::string> devices_command() {
    return std::unexpected(std::string("a listagem de dispositivos ainda não existe nesta versão"));
}

}  // namespace vesk::app
