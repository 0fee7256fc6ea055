/*
 * Plays the server side of a live audio session over WebSocket, following a Script. Each
 * connection runs State::serve: it reads the setup message, acknowledges or refuses it, then
 * answers audio frames until the client or the script ends the session. What arrives is recorded
 * in a State shared with the test thread, whose accessors copy it out under the mutex. Most
 * scripted faults apply to the first connection only, so that a client's reconnection can succeed.
 */
#include "support/fake_gemini_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace vesk::test {
namespace {

using nlohmann::json;

// Accepts a field under its camelCase or snake_case name, camelCase first. The pointer leads into
// the given object, so that object must outlive it. Anything that is not an object, a failed parse
// included, gives null.
const json* either(const json& object, const char* camel, const char* snake) {
    if (!object.is_object()) {
        return nullptr;
    }
    for (const char* name : {camel, snake}) {
        if (const auto it = object.find(name); it != object.end()) {
            return &*it;
        }
    }
    return nullptr;
}

void end_early(WsTestServer::Session& session, const FakeGeminiServer::Ending& ending) {
    if (ending.kind == FakeGeminiServer::Ending::Kind::Drop) {
        session.drop();
    } else {
        session.close_with(ending.code, ending.reason);
    }
}

}  // namespace

// The script is set before the server starts and only read afterwards, so it needs no lock.
struct FakeGeminiServer::State {
    Script script;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::vector<std::string>> audio;      // guarded by mutex; per connection
    std::vector<std::optional<std::string>> handles;  // guarded by mutex
    std::vector<std::string> issued;                  // guarded by mutex
    bool bad_resumption = false;                      // guarded by mutex
    int connections = 0;                              // guarded by mutex

    // The key is the number of audio chunks received so far; key 0 is sent right after the setup
    // answer.
    void send_scripted(WsTestServer::Session& session, int audio_count) const {
        if (const auto it = script.sends.find(audio_count); it != script.sends.end()) {
            for (const auto& text : it->second) {
                session.send_text(text);
            }
        }
    }

    void serve(WsTestServer::Session& session) {
        const auto first = session.read();
        if (!first) {
            return;
        }
        // With exceptions off, bad JSON gives a discarded value. either() then returns null, and
        // the connection is closed with 1007 below.
        const auto setup_message = json::parse(first->data, nullptr, false);
        const json* setup = either(setup_message, "setup", "setup");
        const json* resumption =
            setup != nullptr ? either(*setup, "sessionResumption", "session_resumption") : nullptr;
        std::optional<std::string> handle;
        if (const json* h = resumption != nullptr ? either(*resumption, "handle", "handle") : nullptr;
            h != nullptr && h->is_string()) {
            handle = h->get<std::string>();
        }
        int index = 0;
        {
            std::lock_guard lock(mutex);
            // The index is taken and both lists grow under one lock, so audio[index] and
            // handles[index] belong to this connection. This happens before any refusal, so
            // refused setups are recorded too.
            index = connections++;
            audio.emplace_back();
            handles.push_back(handle);
            // A handle this server never issued marks the resumption as bad, but the session still
            // goes on.
            if (handle && std::find(issued.begin(), issued.end(), *handle) == issued.end()) {
                bad_resumption = true;
            }
        }
        if (setup == nullptr) {
            session.close_with(1007, "Request contains an invalid argument.");
            return;
        }
        const Ending* ending = index == 0 && script.ending ? &*script.ending : nullptr;
        // A negative count ends the first connection before its setup is answered, zero ends it
        // after the acknowledgement, and a positive one after that many chunks.
        if (ending != nullptr && ending->after_audio < 0) {
            end_early(session, *ending);
            return;
        }
        if (script.refuse_setup || (handle && script.refuse_resumption)) {
            session.send_text(
                R"({"error":{"code":400,"message":"setup refused","status":"INVALID_ARGUMENT"}})");
            session.close();
            return;
        }
        if (script.stall_setup) {
            // Reads on without answering until the client gives up, so the connection stays open
            // but the setup never completes.
            while (session.read()) {
            }
            return;
        }
        if (index > 0 && script.later_setup_delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(script.later_setup_delay_ms));
        }
        const std::string ack = R"({"setupComplete":{"sessionId":"fake-)" + std::to_string(index) + R"("}})";
        script.binary_setup_complete ? session.send_binary(ack) : session.send_text(ack);
        if (script.issue_handles) {
            const std::string new_handle = "handle-" + std::to_string(index);
            {
                std::lock_guard lock(mutex);
                // Recorded before it is sent, so a client that resumes at once is not taken for
                // one with an unknown handle.
                issued.push_back(new_handle);
            }
            session.send_text(
                json{{"sessionResumptionUpdate", {{"newHandle", new_handle}, {"resumable", true}}}}.dump());
        }

        if (index == 0) {
            send_scripted(session, 0);
        }
        if (ending != nullptr && ending->after_audio == 0) {
            end_early(session, *ending);
            return;
        }

        int audio_count = 0;
        std::deque<std::string> held;
        // With a reply_lag of 2, chunks 1 and 2 are held and chunk 3 releases reply 1. Two replies
        // then stay behind until the audio ends.
        const bool lagging = index == 0 && script.reply_lag > 0;
        while (auto frame = session.read()) {
            const auto message = json::parse(frame->data, nullptr, false);
            const json* input = either(message, "realtimeInput", "realtime_input");
            if (input == nullptr) {
                continue;
            }
            if (const json* end = either(*input, "audioStreamEnd", "audio_stream_end"); end != nullptr) {
                // The held replies go out in order, each after its pause, so they reach the client
                // before the turn is completed.
                for (; !held.empty(); held.pop_front()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(script.held_reply_interval_ms));
                    session.send_text(held.front());
                }
                if (index != 0 || script.turn_complete_after_end) {
                    session.send_text(R"({"serverContent":{"turnComplete":true}})");
                }
                // Later connections always finish here. The first can stay open and keep reading,
                // for a client that sends more audio.
                if (index != 0 || script.close_after_end) {
                    session.close();
                    return;
                }
                continue;
            }
            const json* audio_in = either(*input, "audio", "audio");
            // The checks come before at(), which would throw on a missing key; malformed chunks
            // are ignored and not counted.
            if (audio_in == nullptr || !audio_in->contains("data") || !audio_in->at("data").is_string()) {
                continue;
            }
            const std::string data = audio_in->at("data").get<std::string>();
            {
                std::lock_guard lock(mutex);
                audio[static_cast<std::size_t>(index)].push_back(data);
            }
            // Wakes wait_for_audio() after the lock is released, so the waiter can take the mutex
            // at once.
            changed.notify_all();
            ++audio_count;
            if (script.answer_audio) {
                // The reply carries the chunk's own data back, and optionally repeats it as the
                // transcript, so a test can match each reply to its chunk.
                const json reply = {
                    {"serverContent",
                     {{"modelTurn",
                       {{"parts",
                         json::array(
                             {{{"inlineData", {{"data", data}, {"mimeType", "audio/pcm;rate=24000"}}}}})}}},
                      {"outputTranscription",
                       {{"text", script.transcript_names_audio ? data : std::string("t")}, {"finished", false}}},
                      {"inputTranscription", {{"text", "s"}, {"finished", false}}}}},
                    {"usageMetadata",
                     {{"promptTokenCount", 10},
                      {"responseTokenCount", 20},
                      {"totalTokenCount", 30},
                      {"promptTokensDetails", json::array({{{"modality", "AUDIO"}, {"tokenCount", 10}}})}}}};
                if (lagging) {
                    held.push_back(reply.dump());
                    if (held.size() > static_cast<std::size_t>(script.reply_lag)) {
                        session.send_text(held.front());
                        held.pop_front();
                    }
                } else {
                    session.send_text(reply.dump());
                }
            }
            // At the same count the order is fixed: reply, goAway, error, scripted texts, then the
            // ending. The count is at least 1 here, so zero or less never triggers goAway or the
            // error.
            if (index == 0 && audio_count == script.go_away_after_audio) {
                session.send_text(R"({"goAway":{"timeLeft":"5s"}})");
            }
            if (index == 0 && audio_count == script.error_after_audio) {
                session.send_text(std::string(R"({"error":)") + kSessionError + "}");
            }
            if (index == 0) {
                send_scripted(session, audio_count);
            }
            if (ending != nullptr && audio_count == ending->after_audio) {
                end_early(session, *ending);
                return;
            }
        }
    }
};

FakeGeminiServer::FakeGeminiServer(Script script, WsTestServer::Options options)
    : state_(std::make_shared<State>()) {
    state_->script = script;
    // The handler holds its own reference to the state, so the state lives as long as the handler
    // does.
    server_ = std::make_unique<WsTestServer>([state = state_](WsTestServer::Session& s) { state->serve(s); },
                                             std::move(options));
}

FakeGeminiServer::~FakeGeminiServer() = default;

std::string FakeGeminiServer::base(std::string_view host) const {
    std::string url = server_->url("", host);
    url.replace(0, url.find("://"), url.starts_with("wss") ? "https" : "http");
    return url;
}

const WsTestServer& FakeGeminiServer::ws() const {
    return *server_;
}

// Joins the chunks by connection, not by arrival: if two connections overlap, all of the first
// one's come before the second's.
std::vector<std::string> FakeGeminiServer::audio() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> all;
    for (const auto& connection : state_->audio) {
        all.insert(all.end(), connection.begin(), connection.end());
    }
    return all;
}

std::vector<std::optional<std::string>> FakeGeminiServer::setup_handles() const {
    std::lock_guard lock(state_->mutex);
    return state_->handles;
}

bool FakeGeminiServer::bad_resumption() const {
    std::lock_guard lock(state_->mutex);
    return state_->bad_resumption;
}

// Counts the chunks of all connections together. The predicate is checked first, so audio that
// came before the call counts; false means the time ran out.
bool FakeGeminiServer::wait_for_audio(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::size_t n = 0;
        for (const auto& connection : state_->audio) {
            n += connection.size();
        }
        return n >= count;
    });
}

}  // namespace vesk::test
