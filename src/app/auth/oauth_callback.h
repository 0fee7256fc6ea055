#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

inline constexpr std::string_view kCallbackPath = "/oauth/callback";

// What one connection to the loopback listener says about the login.
struct CallbackVerdict {
    enum class Kind {
        Success,        // the right state and a code
        WrongMethod,    // not a GET: ignored, the listener keeps waiting
        WrongPath,      // another path (an icon, say): ignored, the listener keeps waiting
        MissingCode,    // the right state without a code: ends the login
        StateMismatch,  // no state or another one: ends the login
    };
    Kind kind = Kind::StateMismatch;
    std::string code;  // with Success

    // Whether the listener keeps waiting after answering this connection.
    bool ignored() const { return kind == Kind::WrongMethod || kind == Kind::WrongPath; }
    // The error text for every kind but Success.
    std::string error_text() const;
};

// Judges the first line of a request ("GET /oauth/callback?code=...&state=... HTTP/1.1") against the
// login's state; the state is compared byte for byte after form decoding.
CallbackVerdict judge_callback(std::string_view request_line, std::string_view expected_state);

// Form decoding: "+" is a space, "%" and two hexadecimal digits is that byte (any other "%" stays), and the
// bytes are read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

// The whole HTTP answer the browser gets for a verdict.
std::string callback_answer(const CallbackVerdict& verdict);

}  // namespace vesk::app
