#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_test_server.h"

namespace vesk::test {

// The OpenAI realtime-translation service as tests need it, on 127.0.0.1 (plain or TLS). It behaves like
// the documented service: "session.created" (a full session object) before anything else,
// "session.updated" for "session.update", translated audio as "session.output_audio.delta" (here the
// received audio sent back, with sample_rate, channels, format and elapsed_ms), append-only transcript
// pieces carrying their own spaces, errors as {"type":"error","error":{type, code, message, param,
// event_id}}, and on "session.close" it flushes, sends "session.closed" and closes. A script makes it
// misbehave; everything it receives is recorded.
class FakeOpenAiServer {
  public:
    // What it does with "session.update".
    enum class Opening { Acknowledge, Stall, Error, CloseFrame, Drop };
    // Something that happens right after a given number of appends.
    enum class MidSession { None, Error, CloseFrame, Drop, Garbage, StopReading };
    // What it does with "session.close".
    enum class OnSessionClose { Closed, CloseFrame, Drop, Ignore };

    struct Script {
        // Refuse the upgrade with this HTTP status (401, 429, 503 …) and body.
        int reject_status = 0;
        std::string reject_body;

        Opening opening = Opening::Acknowledge;
        // Before answering "session.update": this many other frames (another event type, a frame that is
        // not JSON, a binary "session.created", in turn), one every `chatter_interval`.
        int chatter = 0;
        std::chrono::milliseconds chatter_interval{50};

        // The "error" member of error events (JSON text); empty: an error event without that member.
        std::string error_member =
            R"({"type":"invalid_request_error","code":"invalid_api_key","message":"Incorrect API key provided.","param":null,"event_id":null})";
        // Reason of the close frames it sends.
        std::string close_reason;

        // Each append is answered with its own audio as the translation, then the next transcript pieces.
        bool echo_audio = true;
        // Send the translation events in binary frames (the JSON is the same).
        bool binary_frames = false;
        std::vector<std::string> input_transcript;
        std::vector<std::string> output_transcript;

        std::size_t mid_session_after = 0;
        // StopReading: no more reading (the client's writes back up) until resume_reading().
        MidSession mid_session = MidSession::None;

        OnSessionClose on_close = OnSessionClose::Closed;
    };

    struct Tls {
        std::string cert_pem;
        std::string key_pem;
    };

    explicit FakeOpenAiServer(Script script, Tls tls = {});
    ~FakeOpenAiServer();
    FakeOpenAiServer(const FakeOpenAiServer&) = delete;
    FakeOpenAiServer& operator=(const FakeOpenAiServer&) = delete;

    // "http://127.0.0.1:<port>" (or "https://<host>:<port>" over TLS): what VESK_OPENAI_BASE takes.
    std::string origin(std::string_view host = "127.0.0.1") const;

    // Every frame received, from every connection, parsed (a frame that is not JSON is a string value).
    std::vector<nlohmann::json> received() const;
    // Waits until `count` frames were received; false on timeout.
    bool wait_for_received(std::size_t count, int timeout_ms = 5000) const;
    std::vector<WsTestServer::Request> requests() const;
    std::size_t connection_count() const;

    // Waits until `count` connections have ended (the client closed or dropped them, or the script did);
    // false on timeout.
    bool wait_for_ended_connections(std::size_t count, int timeout_ms = 5000) const;
    // Whether the scripted chatter before the acknowledgement has all been sent.
    bool chatter_done() const;
    // Waits until a StopReading script has stopped reading; false on timeout.
    bool wait_until_stopped_reading(int timeout_ms = 5000) const;
    // Lets a StopReading script read again.
    void resume_reading();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<WsTestServer> server_;
};

}  // namespace vesk::test
