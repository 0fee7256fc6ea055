/*
 * Words the reasons given when a connection went quiet or a write got stuck, with the limit
 * written in seconds by one shared helper.
 */
#include "engines/ws_liveness.h"

#include <fmt/format.h>

namespace vesk::engines {
namespace {

// Whole seconds as such ("20"), shortened test values with one decimal ("0.4").
std::string seconds(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) {
        return fmt::format("{}", d.count() / 1000);
    }
    // Rounded to one decimal: 1'270 ms reads "1.3".
    return fmt::format("{:.1f}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

std::string idle_timeout_text(std::chrono::milliseconds idle) {
    return fmt::format("sem resposta do servidor há {} s", seconds(idle));
}

std::string write_timeout_text(std::chrono::milliseconds write) {
    return fmt::format("o servidor parou de receber dados há {} s", seconds(write));
}

}  // namespace vesk::engines
