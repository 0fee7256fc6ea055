/*
 * Signs the user in through the browser and trades codes or refresh tokens for sessions. login
 * binds a loopback port, opens the authorize page, waits for the callback that carries the right
 * state and then posts the code with its verifier. login and refresh_session both end in
 * request_session, which sends the JSON and hands the body to session_from_answer. The calls
 * block, and a set cancel flag ends the waits and requests.
 */
#include "app/auth/account_auth.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/auth/login_values.h"
#include "app/auth/oauth_callback.h"
#include "common/http_client.h"
#include "common/secure_random.h"
#include "platform/browser.h"

namespace vesk::app {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

LoginSettings default_login_settings() {
    LoginSettings settings;
    settings.open_browser = platform::open_in_browser;
    settings.random = secure_random_u32;
    return settings;
}

std::expected<AccountSession, std::string> session_from_answer(std::string_view body, std::uint64_t now) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("resposta inválida: {}", e.what()));
    }
    // A missing member, a non-string one and an answer that is not an object all become "", so the
    // single test below covers them.
    const auto text_member = [&](const char* name) -> std::string {
        if (!answer.is_object()) {
            return {};
        }
        const auto it = answer.find(name);
        return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    AccountSession session;
    session.token = text_member("token");
    session.refresh_token = text_member("refresh_token");
    std::uint64_t expires_in = 0;
    if (answer.is_object()) {
        // A negative, fractional or quoted number is not unsigned, so expires_in stays 0 and the
        // answer is refused.
        if (const auto it = answer.find("expires_in"); it != answer.end() && it->is_number_unsigned()) {
            expires_in = it->get<std::uint64_t>();
        }
    }
    if (session.token.empty() || session.refresh_token.empty() || expires_in == 0) {
        return std::unexpected(std::string("resposta sem tokens"));
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates where the sum would wrap round to a time long past. With now = 1000 and expires_in
    // = 3600 the expiry is 4600.
    session.expiry = now > kMax - expires_in ? kMax : now + expires_in;
    return session;
}

std::expected<AccountSession, std::string> request_session(const std::string& url, const std::string& json_body,
                                                           std::chrono::milliseconds timeout,
                                                           const std::atomic<bool>* cancel) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = json_body;
    request.timeout = timeout;
    request.cancel = cancel;
    request.max_body_bytes = 64 * 1024;  // two tokens and an expiry
    const auto response = http::perform(request);
    if (!response) {
        return std::unexpected(fmt::format("sem resposta do servidor: {}", response.error().message));
    }
    // The error gets only the status number, never the body.
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(fmt::format("servidor recusou: {}", response->status));
    }
    // The clock is read after the answer has arrived, so the lifetime counts from receipt and not
    // from the request.
    return session_from_answer(response->body, unix_now());
}

std::expected<AccountSession, std::string> refresh_session(std::string_view base, const std::string& refresh_token,
                                                           std::chrono::milliseconds timeout,
                                                           const std::atomic<bool>* cancel) {
    const nlohmann::json body = {{"refresh_token", refresh_token}};
    return request_session(fmt::format("{}/auth/refresh", base), body.dump(), timeout, cancel);
}

std::expected<AccountSession, std::string> login(std::string_view base, const LoginSettings& settings) {
    const LoginValues values = make_login_values();
    std::string code;
    std::string redirect_uri;
    {
        // Bound before the page opens, because the port is part of the page's address and the
        // browser must find it listening when it returns.
        auto listener = LoopbackListener::bind(settings.random ? settings.random : secure_random_u32);
        if (!listener) {
            return std::unexpected(std::move(listener.error()));
        }
        const std::uint16_t port = listener->port();
        redirect_uri = fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath);
        // Only the challenge goes to the browser; the verifier stays in this process until the
        // code exchange.
        const std::string page =
            fmt::format("{}/authorize?challenge={}&state={}&port={}", base, values.challenge, values.state, port);
        // The conditional makes a temporary std::function, and the const reference keeps it alive
        // to the end of the block.
        const auto& open = settings.open_browser ? settings.open_browser : platform::open_in_browser;
        if (auto opened = open(page); !opened) {
            return std::unexpected(std::move(opened.error()));
        }

        // One deadline covers the whole wait, so stray connections cannot extend it.
        const auto deadline = Clock::now() + settings.deadline;
        for (;;) {
            auto accepted = listener->accept_until(deadline, settings.cancel);
            if (!accepted) {
                return std::unexpected(std::move(accepted.error()));
            }
            LoopbackConnection& connection = *accepted;
            // Whichever comes first: with 2 s left of the deadline and a 5 s read timeout, the
            // connection gets 2 s.
            const auto read_by = std::min(deadline, Clock::now() + settings.connection_read_timeout);
            auto line = connection.read_first_line(read_by);
            // A read that times out ends the login only when the overall deadline has passed too;
            // before that, just this connection is dropped.
            if (line && line->timed_out && Clock::now() >= deadline) {
                return std::unexpected(std::string("o login não foi concluído a tempo"));
            }
            if (!line || line->timed_out) {
                continue;  // not the browser: the next connection may be
            }
            const CallbackVerdict verdict = judge_callback(line->line, values.state);
            // Sent before the verdict is acted on, so the browser gets a page for a refused login
            // as well as for a successful one.
            connection.send_all(callback_answer(verdict));
            // An ignored request neither ends the login nor fails it; the loop waits for the next
            // connection.
            if (verdict.ignored()) {
                continue;
            }
            if (verdict.kind != CallbackVerdict::Kind::Success) {
                return std::unexpected(verdict.error_text());
            }
            code = verdict.code;
            break;
        }
    }  // the listener closes before the exchange
    // The verifier lets the service match this exchange to the challenge from the authorize page,
    // so a code alone is not enough. The redirect address is the one built from the bound port.
    const nlohmann::json body = {{"code", code}, {"code_verifier", values.verifier}, {"redirect_uri", redirect_uri}};
    return request_session(fmt::format("{}/auth/token", base), body.dump(), settings.request_timeout,
                           settings.cancel);
}

}  // namespace vesk::app
