#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ws_test_server.h"

namespace vesk::test {

// A Gemini Live service on 127.0.0.1 (plain or TLS) that behaves like the documented one: accepts the
// setup in camelCase or snake_case, acknowledges it (in a binary frame when asked, as the real service
// sometimes does), hands out resumption handles, answers each audio message with a 24 kHz audio part,
// transcriptions and usage, and can be scripted to refuse, stall, announce goAway, refuse resumption,
// report an "error" member, or end the connection early with a close code and reason (as the real
// service reports its failures) or without a closing handshake. A setup that is not JSON or has no
// "setup" member is closed with 1007, as the real service does.
class FakeGeminiServer {
  public:
    // Ending the first connection before the client does.
    struct Ending {
        enum class Kind { CloseFrame, Drop };
        Kind kind = Kind::CloseFrame;
        std::uint16_t code = 1011;
        std::string reason = "Internal error occurred.";
        // -1: instead of acknowledging the setup; n >= 0: after the setup and n audio messages.
        int after_audio = 0;
    };

    struct Script {
        bool refuse_setup = false;          // answer the setup with an "error" member
        bool stall_setup = false;           // never acknowledge the setup
        bool binary_setup_complete = true;  // acknowledge in a binary frame
        int go_away_after_audio = -1;       // first connection: goAway after this many audio messages
        bool refuse_resumption = false;     // a setup carrying a handle gets an "error"
        bool answer_audio = true;
        int error_after_audio = -1;    // first connection: an "error" member after this many
        std::optional<Ending> ending;  // first connection
        bool issue_handles = true;     // a sessionResumptionUpdate right after each acknowledgement
        int later_setup_delay_ms = 0;  // connections after the first wait this long to acknowledge
        // First connection: text frames sent after this many audio messages (0: right after the setup is
        // acknowledged), after the reply, goAway and error above and before the ending.
        std::map<int, std::vector<std::string>> sends;
        // First connection: each reply is held back until this many later audio messages have arrived (the
        // service translating behind the speaker); after the end of input the held ones follow, one every
        // `held_reply_interval_ms`, before the connection closes.
        int reply_lag = 0;
        int held_reply_interval_ms = 100;
        // First connection, after the end of input and the held replies: whether it says its turn is
        // complete, and whether it closes (or stays open, silent, until the client lets it go).
        bool turn_complete_after_end = true;
        bool close_after_end = true;
        // Each reply's output transcription is the Base64 audio it answers, so order shows end to end.
        bool transcript_names_audio = false;
    };

    // The value of the "error" member sent mid-session.
    static constexpr const char* kSessionError =
        R"({"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"})";

    explicit FakeGeminiServer(Script script, WsTestServer::Options options = {});
    ~FakeGeminiServer();

    // The origin to put in VESK_GEMINI_BASE, naming the server by `host` (it listens on 127.0.0.1).
    std::string base(std::string_view host = "127.0.0.1") const;
    const WsTestServer& ws() const;

    // Every audio payload (Base64): each connection's in arrival order, connections in the order they opened.
    std::vector<std::string> audio() const;
    // The handle each setup carried (none for a new session), in connection order.
    std::vector<std::optional<std::string>> setup_handles() const;
    // A resumed setup carried a handle this server never issued.
    bool bad_resumption() const;
    bool wait_for_audio(std::size_t count, int timeout_ms = 5000) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<WsTestServer> server_;
};

}  // namespace vesk::test
