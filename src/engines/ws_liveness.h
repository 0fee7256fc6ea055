#pragma once

#include <chrono>
#include <string>

namespace vesk::engines {

// How a WebSocket connection notices a dead path: a Wi-Fi roam or a sleeping laptop leaves a socket that
// neither closes nor carries anything, and the kernel only gives up on it after many minutes.
struct WsLiveness {
    // Nothing received (no frame, no pong) for this long ends the connection; a ping goes out after half
    // of it.
    std::chrono::milliseconds idle_timeout{20'000};
    // A write still waiting after this long (the peer stopped reading) ends the connection.
    std::chrono::milliseconds write_timeout{10'000};
    // The closing handshake gives up after this long and drops the socket.
    std::chrono::milliseconds close_timeout{5'000};
};

// "sem resposta do servidor há 20 s": why a connection that went quiet was ended.
std::string idle_timeout_text(std::chrono::milliseconds idle);
// "o servidor parou de receber dados há 10 s": why a connection whose write never finished was ended.
std::string write_timeout_text(std::chrono::milliseconds write);

}  // namespace vesk::engines
