#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/auth/account_session.h"
#include "app/auth/loopback_listener.h"

namespace vesk::app {

// What sign-in works with; tests swap the browser, the port source and the timeouts.
struct LoginSettings {
    // How long the browser has to come back.
    std::chrono::milliseconds deadline{300'000};
    // How long one connection to the callback port has to send its first line. Anyone on the machine can
    // connect: one that says nothing, or breaks off, is dropped and the wait for the browser goes on.
    std::chrono::milliseconds connection_read_timeout{5'000};
    // Each request to the account service.
    std::chrono::milliseconds request_timeout{30'000};
    // Opens the authorize page (the desktop's browser by default).
    std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
    // Random numbers for the listener's port (the secure generator by default).
    LoopbackListener::RandomSource random;
    // Set when the run ends: the wait and the requests stop.
    const std::atomic<bool>* cancel = nullptr;
};
LoginSettings default_login_settings();

// Signs in through the browser: proof key and state, the loopback listener, the authorize page, the wait for
// the callback and the code exchange. Blocks up to the deadline plus the token request: run it on its own
// thread. The error is the text users see; it never holds a token, code or verifier.
std::expected<AccountSession, std::string> login(std::string_view base, const LoginSettings& settings);

// A new session for a refresh token.
std::expected<AccountSession, std::string> refresh_session(std::string_view base, const std::string& refresh_token,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                           const std::atomic<bool>* cancel = nullptr);

// POSTs a JSON body to an account endpoint and reads the session it answers with.
std::expected<AccountSession, std::string> request_session(const std::string& url, const std::string& json_body,
                                                           std::chrono::milliseconds timeout,
                                                           const std::atomic<bool>* cancel = nullptr);

// The session in a token answer: non-empty string `token` and `refresh_token` and a positive integer
// `expires_in`, received at `now`; "resposta sem tokens" otherwise, "resposta inválida: ..." for non-JSON.
std::expected<AccountSession, std::string> session_from_answer(std::string_view body, std::uint64_t now);

}  // namespace vesk::app
