/*
 * Plays one scripted conversation per WebSocket connection, on top of a generic test server that
 * calls back with each session. A conversation greets the client, waits for its session update,
 * sends any scripted chatter, answers as the script's opening says, and then serves appends until
 * the script or the client ends it. Script, event counter and flags sit in one State shared by all
 * connections and by the test's thread, which waits on its condition variable for progress. Frames
 * that do not parse as JSON are ignored by the conversation but still show up in received().
 */
#include "support/fake_openai_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base64.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// The session object as the service describes it, with what the client configured merged in.
json session_object(const json& audio_update) {
    json session = {
        {"id", "sess_fake_0001"},
        {"object", "realtime.translation_session"},
        {"model", "gpt-realtime-translate"},
        {"expires_at", 1'900'000'000},
        {"audio",
         {{"input", {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}}, {"transcription", nullptr}}},
          {"output", {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}}, {"language", nullptr}}}}}};
    // A merge patch goes into nested objects, so {"output":{"language":"de"}} changes the language
    // and keeps the output format. A member the client sets to null is removed. Passing null
    // instead of an object leaves the defaults as they are.
    if (audio_update.is_object()) {
        session["audio"].merge_patch(audio_update);
    }
    return session;
}

}  // namespace

struct FakeOpenAiServer::State {
    Script script;
    std::atomic<int> next_event{1};
    std::atomic<bool> chatter_done{false};

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool stopped_reading = false;  // guarded by mutex
    std::size_t ended = 0;         // guarded by mutex; connections whose conversation is over
    // Nothing sets this back to false, so once reading has been resumed a later StopReading step
    // returns at once.
    bool resume = false;           // guarded by mutex; also set when the server goes away

    std::string event_id() { return "event_" + std::to_string(next_event++); }

    // Takes the event by value because it stamps its own event_id on it. Numbers come from the
    // shared counter, so they run on across connections instead of restarting at 1 for each.
    bool send(WsTestServer::Session& s, json event, bool binary = false) {
        event["event_id"] = event_id();
        const std::string text = event.dump();
        return binary ? s.send_binary(text) : s.send_text(text);
    }

    bool send_error(WsTestServer::Session& s) {
        json event = {{"type", "error"}};
        // The member is parsed without the no-throw flag, so a script must hold valid JSON text
        // here or leave it empty.
        if (!script.error_member.empty()) {
            event["error"] = json::parse(script.error_member);
        }
        return send(s, std::move(event));
    }

    bool chatter(WsTestServer::Session& s, int i) {
        // Four frames of chatter come out as an event of another type, text that is not JSON, a
        // binary session.created, and the other event type again. The non-JSON frame bypasses
        // send(), as there is no object to stamp an id on.
        switch (i % 3) {
            case 0:
                return send(s, {{"type", "rate_limits.updated"}, {"rate_limits", json::array()}});
            case 1:
                return s.send_text("this is not json {");
            default:
                return send(s, {{"type", "session.created"}, {"session", session_object(nullptr)}}, true);
        }
    }

    // Reads until the client goes away.
    static void drain(WsTestServer::Session& s) {
        while (s.read()) {
        }
    }

    void stop_reading_until_resumed() {
        std::unique_lock lock(mutex);
        stopped_reading = true;
        cv.notify_all();
        // The wait releases the mutex, which lets resume_reading() set the flag. Until then the
        // handler stays inside this call and reads no frames from its session.
        cv.wait(lock, [&] { return resume; });
    }

    // Runs a connection from greeting to end; returning from here is what counts the connection as
    // ended. Only the Acknowledge opening reaches serve_session(), the other openings return
    // before it.
    void converse(WsTestServer::Session& s) {
        send(s, {{"type", "session.created"}, {"session", session_object(nullptr)}});
        json update;
        for (;;) {
            auto frame = s.read();
            if (!frame) {
                return;
            }
            // With exceptions turned off, bad JSON yields a discarded value that is not an object,
            // so the loop skips that frame and keeps waiting. Appends sent before the session
            // update are skipped too and get no answer later.
            update = json::parse(frame->data, nullptr, false);
            if (update.is_object() && update.value("type", "") == "session.update") {
                break;
            }
        }
        for (int i = 0; i < script.chatter; ++i) {
            std::this_thread::sleep_for(script.chatter_interval);
            if (!chatter(s, i)) {
                return;  // the client is gone
            }
        }
        // Set before the opening is answered, and also when the script asks for no chatter. If the
        // client leaves during the chatter, the early return above keeps it false.
        chatter_done = true;
        switch (script.opening) {
            case Opening::Acknowledge: {
                // An update whose session has no audio member gives an empty object, which changes
                // nothing when merged. One without a session object gives null, which
                // session_object() does not merge at all.
                json audio = update.contains("session") && update["session"].is_object()
                                 ? update["session"].value("audio", json::object())
                                 : json();
                send(s, {{"type", "session.updated"}, {"session", session_object(audio)}});
                break;
            }
            case Opening::Stall:
                // Draining keeps the connection open and silent, so it is the client's own timeout
                // or close that ends it. Returning straight away would end the conversation
                // instead.
                drain(s);
                return;
            case Opening::Error:
                send_error(s);
                drain(s);
                return;
            case Opening::CloseFrame:
                s.close(script.close_reason);
                return;
            case Opening::Drop:
                s.drop();
                return;
        }
        serve_session(s);
    }

    void serve_session(WsTestServer::Session& s) {
        std::size_t appends = 0;
        std::size_t input_piece = 0;
        std::size_t output_piece = 0;
        std::int64_t elapsed_ms = 0;
        // Sends at most one piece from each list, and the two indexes move independently. With
        // three input pieces and one output piece, the first call sends two events and the next
        // two calls send one each.
        const auto next_pieces = [&] {
            if (input_piece < script.input_transcript.size()) {
                send(s,
                     {{"type", "session.input_transcript.delta"},
                      {"delta", script.input_transcript[input_piece++]}},
                     script.binary_frames);
            }
            if (output_piece < script.output_transcript.size()) {
                send(s,
                     {{"type", "session.output_transcript.delta"},
                      {"delta", script.output_transcript[output_piece++]}},
                     script.binary_frames);
            }
        };
        while (auto frame = s.read()) {
            const json message = json::parse(frame->data, nullptr, false);
            const std::string type = message.is_object() ? message.value("type", "") : "";
            if (type == "session.input_audio_buffer.append") {
                ++appends;
                const std::string audio = message.value("audio", "");
                if (script.echo_audio) {
                    const auto pcm = base64::decode(audio);
                    // 24000 samples a second at 2 bytes each make 48 bytes per millisecond. Two
                    // appends of 4800 decoded bytes therefore report 100 and then 200. The
                    // division drops a remainder, and audio that is not valid Base64 adds nothing
                    // but is still echoed.
                    elapsed_ms += pcm ? static_cast<std::int64_t>(pcm->size() / 48) : 0;  // 48 bytes per ms
                    send(s,
                         {{"type", "session.output_audio.delta"},
                          {"delta", audio},
                          {"sample_rate", 24000},
                          {"channels", 1},
                          {"format", "pcm16"},
                          {"elapsed_ms", elapsed_ms}},
                         script.binary_frames);
                }
                next_pieces();
                // The count is already at 1 for the first append, so the default of 0 never
                // matches. Comparing for equality makes the step happen once per connection, after
                // that append's own audio and transcript pieces have been sent.
                if (appends == script.mid_session_after) {
                    switch (script.mid_session) {
                        case MidSession::None:
                            break;
                        case MidSession::Error:
                            send_error(s);
                            break;
                        case MidSession::CloseFrame:
                            s.close(script.close_reason);
                            return;
                        case MidSession::Drop:
                            s.drop();
                            return;
                        case MidSession::Garbage:
                            s.send_text("garbage");
                            // The explicit length is needed because the data starts with a zero
                            // byte, at which a plain C string would end.
                            s.send_binary(std::string("\x00\xff\x10", 3));
                            s.send_text("");
                            s.send_text("[1,2,3]");
                            s.send_text(R"({"type":"session.output_audio.delta","delta":"not base64!"})");
                            s.send_text(R"({"type":"session.output_transcript.delta","delta":7})");
                            break;
                        case MidSession::StopReading:
                            // Blocking here, inside the read loop, is what stops the reading. Once
                            // resumed, the loop goes on with the next frame and the counters keep
                            // their values.
                            stop_reading_until_resumed();
                            break;
                    }
                }
            } else if (type == "session.close") {
                switch (script.on_close) {
                    case OnSessionClose::Closed:
                        // Flush what is left of the transcripts, then say goodbye.
                        while (input_piece < script.input_transcript.size() ||
                               output_piece < script.output_transcript.size()) {
                            // Each pass advances at least one unfinished list, so the loop ends.
                            // Three input pieces and one output piece left over take three passes.
                            next_pieces();
                        }
                        send(s, {{"type", "session.closed"}});
                        s.close(script.close_reason);
                        return;
                    case OnSessionClose::CloseFrame:
                        s.close(script.close_reason);
                        return;
                    case OnSessionClose::Drop:
                        s.drop();
                        return;
                    case OnSessionClose::Ignore:
                        // Leaves only the switch, so the connection stays up and later appends are
                        // still answered.
                        break;
                }
            }
        }
    }
};

FakeOpenAiServer::FakeOpenAiServer(Script script, Tls tls) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    WsTestServer::Options options;
    options.cert_pem = std::move(tls.cert_pem);
    options.key_pem = std::move(tls.key_pem);
    // Read from the stored script, since the parameter was moved from above.
    options.reject_status = state_->script.reject_status;
    options.reject_body = state_->script.reject_body;
    server_ = std::make_unique<WsTestServer>(
        [state = state_](WsTestServer::Session& s) {
            state->converse(s);
            {
                std::lock_guard lock(state->mutex);
                ++state->ended;
            }
            state->cv.notify_all();
        },
        std::move(options));
}

FakeOpenAiServer::~FakeOpenAiServer() {
    // A handler that stopped reading must return before the server joins it.
    resume_reading();
    server_.reset();
}

std::string FakeOpenAiServer::origin(std::string_view host) const {
    const bool tls = server_->url().starts_with("wss://");
    return std::string(tls ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(server_->port());
}

std::vector<nlohmann::json> FakeOpenAiServer::received() const {
    std::vector<nlohmann::json> out;
    for (const auto& frame : server_->frames()) {
        auto parsed = nlohmann::json::parse(frame.data, nullptr, false);
        // A discarded value is replaced by the raw text, so every frame keeps its place and
        // indexes line up with the recorded frames.
        out.push_back(parsed.is_discarded() ? nlohmann::json(frame.data) : std::move(parsed));
    }
    return out;
}

bool FakeOpenAiServer::wait_for_received(std::size_t count, int timeout_ms) const {
    return server_->wait_for_frames(count, timeout_ms);
}

std::vector<WsTestServer::Request> FakeOpenAiServer::requests() const {
    return server_->requests();
}

std::size_t FakeOpenAiServer::connection_count() const {
    return server_->connection_count();
}

bool FakeOpenAiServer::wait_for_ended_connections(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return state_->ended >= count; });
}

bool FakeOpenAiServer::chatter_done() const {
    return state_->chatter_done;
}

// The flag stays set after reading resumes, so this reports that a stop has happened, not that one
// is still in force.
bool FakeOpenAiServer::wait_until_stopped_reading(int timeout_ms) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return state_->stopped_reading; });
}

void FakeOpenAiServer::resume_reading() {
    {
        // Changing the flag under the mutex keeps a handler from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard lock(state_->mutex);
        state_->resume = true;
    }
    state_->cv.notify_all();
}

}  // namespace vesk::test
