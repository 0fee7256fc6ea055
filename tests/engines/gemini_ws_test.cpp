#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "engines/gemini/gemini_engine.h"
#include "engines/gemini/gemini_messages.h"
#include "engines/gemini/gemini_ws_connector.h"
#include "engines/pcm.h"
#include "engines/resampler.h"
#include "engines/runtime.h"
#include "support/case_name.h"
#include "support/fake_gemini_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;
using test::FakeGeminiServer;
using test::ScopedCertFile;
using test::WsTestServer;

constexpr const char* kKey = "AIzaSy-RECOGNISABLE-TEST-KEY";

AudioChunk numbered_chunk(std::size_t n) {
    AudioChunk chunk(960);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(n * 960 + i)));
    }
    return chunk;
}

std::string payload(const std::string& message) {
    return nlohmann::json::parse(message).at("realtimeInput").at("audio").at("data").get<std::string>();
}

class GeminiWsTest : public ::testing::Test {
  protected:
    std::shared_ptr<GeminiEngine> engine(const FakeGeminiServer& server) {
        GeminiSettings settings;
        settings.api_key = kKey;
        settings.url = gemini_url_for_base(server.base()).value();
        settings.connect_timeout = 500ms;
        settings.end_grace = 300ms;
        return std::make_shared<GeminiEngine>(settings, std::make_shared<GeminiWsConnector>());
    }
    OpenResult open(const FakeGeminiServer& server) {
        return runtime_.start(engine(server)->open("en-US")).get();
    }
    // Ends the caller's input and reads the session to its end, so none of its tasks is still running
    // when the runtime goes away.
    template <class Session>
    static void finish(Session& session) {
        session.audio.reset();
        while (session.events.receive_blocking()) {
        }
    }

    // Sends `count` numbered chunks 5 ms apart; returns the audio payloads the service must get, in order.
    template <class Session>
    static std::vector<std::string> send_numbered_chunks(Session& session, std::size_t count) {
        auto resampler = Resampler::create(48'000, 16'000).value();
        std::vector<std::string> expected;
        for (std::size_t n = 0; n < count; ++n) {
            const auto chunk = numbered_chunk(n);
            expected.push_back(payload(gemini_audio_message(float_to_pcm16(resampler.process(chunk)))));
            EXPECT_EQ(session.audio.try_send(AudioChunk(chunk)), SendResult::Sent) << n;
            std::this_thread::sleep_for(5ms);
        }
        return expected;
    }

    Runtime runtime_{2};
};

TEST_F(GeminiWsTest, KeyTravelsInTheHeaderAndRepliesBecomeEvents) {
    FakeGeminiServer server({});
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    ASSERT_EQ(session.audio.try_send(numbered_chunk(0)), SendResult::Sent);
    std::vector<EngineEvent::Kind> kinds;
    for (int i = 0; i < 4; ++i) {
        auto event = session.events.receive_blocking();
        ASSERT_TRUE(event);
        kinds.push_back(event->kind());
    }
    using K = EngineEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Usage, K::Audio, K::TranslatedText, K::SourceText}));
    const auto requests = server.ws().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("x-goog-api-key"), kKey);
    EXPECT_EQ(requests[0].target.find(kKey), std::string::npos);
    session.audio.reset();
    std::optional<EngineEvent> last;
    while (auto event = session.events.receive_blocking()) {
        last = std::move(event);
    }
    EXPECT_EQ(last, EngineEvent(EngineEvent::Closed()));
}

TEST_F(GeminiWsTest, GoAwayResumesWithTheStoredHandleAndKeepsEveryFrameInOrder) {
    FakeGeminiServer::Script script;
    script.go_away_after_audio = 5;
    script.answer_audio = false;
    FakeGeminiServer server(script);
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);

    const std::vector<std::string> expected = send_numbered_chunks(session, 40);
    const bool all_arrived = server.wait_for_audio(40, 2000);
    if (!all_arrived) {
        session.audio.reset();
        while (auto event = session.events.receive_blocking()) {
            ADD_FAILURE() << describe(*event);
        }
    }
    {
        const auto got = server.audio();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i >= got.size() || got[i] != expected[i]) {
                ADD_FAILURE() << "first difference at frame " << i;
                break;
            }
        }
    }
    ASSERT_TRUE(all_arrived) << server.audio().size() << " handles " << server.setup_handles().size();
    EXPECT_EQ(server.audio(), expected);
    EXPECT_EQ(server.setup_handles(), (std::vector<std::optional<std::string>>{std::nullopt, "handle-0"}));
    EXPECT_FALSE(server.bad_resumption());

    session.audio.reset();
    std::vector<EngineEvent> events;
    while (auto event = session.events.receive_blocking()) {
        events.push_back(std::move(*event));
    }
    EXPECT_EQ(events,
              (std::vector<EngineEvent>{EngineEvent::Notice("conexão renovada pelo goAway (sessão retomada)"),
                                        EngineEvent::Closed()}));
}

struct TailCase {
    const char* name;
    bool turn_complete;
    bool closes;
};

class GeminiSwitchOverTest : public GeminiWsTest, public ::testing::WithParamInterface<TailCase> {};

// The service translates behind the speaker: replies for the audio the old connection took keep coming for
// 2 s after the new one is ready, and then it closes, ends its turn and stays open, or just falls silent.
// Every reply is played, in the order the audio was sent, none mixed in with the new connection's. The
// longest wait between two replies (the old connection's 200 ms apart, or the hold before the new one's)
// is printed.
TEST_P(GeminiSwitchOverTest, PlaysTheOldConnectionsLateRepliesFirst) {
    FakeGeminiServer::Script script;
    script.go_away_after_audio = 5;
    script.reply_lag = 10;
    script.held_reply_interval_ms = 200;
    script.transcript_names_audio = true;
    script.turn_complete_after_end = GetParam().turn_complete;
    script.close_after_end = GetParam().closes;
    FakeGeminiServer server(script);
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);

    const std::vector<std::string> expected = send_numbered_chunks(session, 40);
    ASSERT_TRUE(server.wait_for_audio(40, 3000)) << server.audio().size();
    ASSERT_EQ(server.setup_handles().size(), 2u);

    // Everything that arrives until the session ends on its own, the input still open.
    std::vector<std::string> translated;
    std::vector<std::chrono::steady_clock::time_point> arrived;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (translated.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        auto event = session.events.try_receive();
        if (!event) {
            ASSERT_FALSE(session.events.ended());
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (const auto* text = event->get_if<EngineEvent::TranslatedText>()) {
            translated.push_back(text->text);
            arrived.push_back(std::chrono::steady_clock::now());
        } else {
            ASSERT_TRUE(event->get_if<EngineEvent::Error>() == nullptr) << describe(*event);
        }
    }
    EXPECT_EQ(translated, expected);
    std::chrono::milliseconds longest{0};
    for (std::size_t i = 1; i < arrived.size(); ++i) {
        longest = std::max(
            longest, std::chrono::duration_cast<std::chrono::milliseconds>(arrived[i] - arrived[i - 1]));
    }
    std::cout << "longest wait between two replies " << longest.count() << " ms\n";
    RecordProperty("longest_wait_ms", static_cast<int>(longest.count()));
    finish(session);
}

INSTANTIATE_TEST_SUITE_P(Tails, GeminiSwitchOverTest,
                         ::testing::Values(TailCase{"Closes", true, true},
                                           TailCase{"EndsItsTurnAndStaysOpen", true, false},
                                           TailCase{"FallsSilent", false, false}),
                         vesk::test::name_field);

struct SetupFailureCase {
    const char* name;
    FakeGeminiServer::Script script;
    EngineError expected;
};

using Script = FakeGeminiServer::Script;
using Ending = FakeGeminiServer::Ending;

template <class T, class F>
T with(F edit) {
    T value;
    edit(value);
    return value;
}

// The first connection ends with a close frame (code, reason) or, with no code, without one; a negative
// `after_audio` ends it instead of acknowledging the setup.
Script ending(int after_audio, std::optional<std::uint16_t> code, std::string reason = {}) {
    Ending end;
    end.after_audio = after_audio;
    if (code) {
        end.code = *code;
        end.reason = std::move(reason);
    } else {
        end.kind = Ending::Kind::Drop;
    }
    return with<Script>([&](Script& s) { s.ending = end; });
}

class GeminiWsSetupFailureTest : public GeminiWsTest,
                                 public ::testing::WithParamInterface<SetupFailureCase> {};

// The service refuses by answering with "error", or (as it does for a bad model or key) by closing with a
// code and a reason; every way the wait can end is a failed open, never a session.
TEST_P(GeminiWsSetupFailureTest, OpenFails) {
    FakeGeminiServer server(GetParam().script);
    auto opened = open(server);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), GetParam().expected) << opened.error().display();
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiWsSetupFailureTest,
    ::testing::Values(
        SetupFailureCase{
            "ErrorMember", with<Script>([](Script& s) { s.refuse_setup = true; }),
            EngineError::rejected(R"({"code":400,"message":"setup refused","status":"INVALID_ARGUMENT"})")},
        SetupFailureCase{"NeverAcknowledged", with<Script>([](Script& s) { s.stall_setup = true; }),
                         EngineError::timed_out()},
        SetupFailureCase{"CloseFrameWithReason", ending(-1, 1011, "Internal error occurred."),
                         EngineError::rejected("conexão fechada no setup: Internal error occurred.")},
        SetupFailureCase{"CloseFrameWithoutReason", ending(-1, 1008),
                         EngineError::rejected("conexão fechada no setup: ")},
        SetupFailureCase{"CloseReasonHoldingTheKey",
                         ending(-1, 1008, std::string("API key not valid: key=") + kKey),
                         EngineError::rejected("conexão fechada no setup: API key not valid: key=***")},
        SetupFailureCase{"DroppedWithoutCloseFrame", ending(-1, std::nullopt),
                         EngineError::rejected("conexão fechada no setup")}),
    [](const auto& p) { return std::string(p.param.name); });

struct SessionEndCase {
    const char* name;
    FakeGeminiServer::Script script;
    EngineEvent expected;
};

class GeminiWsSessionEndTest : public GeminiWsTest, public ::testing::WithParamInterface<SessionEndCase> {};

// While the caller is still talking, the service ending the connection in any way is an Error that says
// why, and it is the session's last event.
TEST_P(GeminiWsSessionEndTest, EndsWithError) {
    FakeGeminiServer server(GetParam().script);
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    ASSERT_EQ(session.audio.try_send(numbered_chunk(0)), SendResult::Sent);
    std::vector<EngineEvent> events;
    while (auto event = session.events.receive_blocking()) {
        events.push_back(std::move(*event));
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), GetParam().expected) << describe(events.back());
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const EngineEvent& e) { return e.is_final(); }),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiWsSessionEndTest,
    ::testing::Values(
        SessionEndCase{"CloseFrameWithReason", ending(1, 1011, "Internal error occurred."),
                       EngineEvent::Error("o servidor fechou a conexão: Internal error occurred.")},
        SessionEndCase{"CloseFrameBeforeAnyAudio", ending(0, 1011, "Internal error occurred."),
                       EngineEvent::Error("o servidor fechou a conexão: Internal error occurred.")},
        SessionEndCase{"CloseFrameWithoutReason", ending(1, 1008),
                       EngineEvent::Error("o servidor fechou a conexão: ")},
        SessionEndCase{"CloseReasonHoldingTheKey", ending(1, 1007, std::string("bad request key=") + kKey),
                       EngineEvent::Error("o servidor fechou a conexão: bad request key=***")},
        SessionEndCase{"DroppedWithoutCloseFrame", ending(1, std::nullopt),
                       EngineEvent::Error("o servidor fechou a conexão: ")},
        SessionEndCase{"ErrorMember", with<Script>([](Script& s) { s.error_after_audio = 1; }),
                       EngineEvent::Error(FakeGeminiServer::kSessionError)}),
    [](const auto& p) { return std::string(p.param.name); });

// The service refusing to resume after its goAway ends the session with the reason of the refusal.
TEST_F(GeminiWsTest, RefusedResumptionEndsTheSession) {
    FakeGeminiServer server(with<Script>([](Script& s) {
        s.go_away_after_audio = 1;
        s.refuse_resumption = true;
        s.answer_audio = false;
    }));
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    ASSERT_EQ(session.audio.try_send(numbered_chunk(0)), SendResult::Sent);
    auto event = session.events.receive_blocking();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, EngineEvent(EngineEvent::Error(
                          "falha ao reconectar depois do goAway: o motor recusou a sessão: "
                          R"({"code":400,"message":"setup refused","status":"INVALID_ARGUMENT"})")));
    EXPECT_FALSE(session.events.receive_blocking());
    EXPECT_EQ(server.setup_handles(), (std::vector<std::optional<std::string>>{std::nullopt, "handle-0"}));
}

struct ReplyRateCase {
    const char* name;
    const char* mime;  // nullptr: the part has no MIME type
    std::uint32_t rate;
};

class GeminiWsReplyRateTest : public GeminiWsTest, public ::testing::WithParamInterface<ReplyRateCase> {};

// The service names the rate of each reply part in its MIME type; the caller gets it at 48 kHz, so the
// length of what comes out shows the rate the session read.
TEST_P(GeminiWsReplyRateTest, ReplyIsResampledFromTheNamedRate) {
    constexpr std::size_t kSamples = 480;
    const auto wave = numbered_chunk(0);
    const std::vector<float> samples(wave.begin(), wave.begin() + static_cast<std::ptrdiff_t>(kSamples));
    nlohmann::json part = {{"inlineData", {{"data", base64::encode(float_to_pcm16(samples))}}}};
    if (GetParam().mime != nullptr) {
        part["inlineData"]["mimeType"] = GetParam().mime;
    }
    const nlohmann::json reply = {
        {"serverContent", {{"modelTurn", {{"parts", nlohmann::json::array({part})}}}}}};
    FakeGeminiServer server(with<Script>([&](Script& s) {
        s.answer_audio = false;
        s.sends[0] = {reply.dump()};
    }));
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    auto event = session.events.receive_blocking();
    ASSERT_TRUE(event);
    const auto* audio = event->get_if<EngineEvent::Audio>();
    ASSERT_NE(audio, nullptr) << describe(*event);
    EXPECT_EQ(audio->samples.size(), kSamples * 48'000 / GetParam().rate);
    finish(session);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiWsReplyRateTest,
    ::testing::Values(ReplyRateCase{"Rate24000", "audio/pcm;rate=24000", 24'000},
                      ReplyRateCase{"TrailingSemicolon", "audio/pcm;rate=16000;", 16'000},
                      ReplyRateCase{"FollowedByChannels", "audio/pcm;rate=16000;channels=1", 24'000},
                      ReplyRateCase{"UnknownRate", "audio/pcm;rate=12000", 24'000},
                      ReplyRateCase{"NoMimeType", nullptr, 24'000}),
    [](const auto& p) { return std::string(p.param.name); });

// A token count written as a float is not a count: that message gives no Usage, the rest of it is read.
TEST_F(GeminiWsTest, FloatTokenCountGivesNoUsage) {
    FakeGeminiServer server(with<Script>([](Script& s) {
        s.answer_audio = false;
        s.sends[0] = {R"({"usageMetadata":{"promptTokenCount":12.0,"responseTokenCount":3},)"
                      R"("serverContent":{"outputTranscription":{"text":"x"}}})",
                      R"({"usageMetadata":{"promptTokenCount":12,"responseTokenCount":3}})"};
    }));
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    auto first = session.events.receive_blocking();
    auto second = session.events.receive_blocking();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, EngineEvent(EngineEvent::TranslatedText("x")));
    EXPECT_EQ(*second, EngineEvent(EngineEvent::Usage(12, 3, 0.0, (12 * 3.5 + 3 * 21.0) / 1e6)));
    finish(session);
}

// The old connection, after its goAway, repeats goAway, hands out a handle and closes while the new one
// is still being set up: the repeat starts no second attempt, the caller is told the session waits for
// the new connection, and the switch is reported as a new session: the late handle came after the new
// connection's setup had gone out without one.
TEST_F(GeminiWsTest, OldConnectionTalksAndClosesDuringTheSwitchOver) {
    FakeGeminiServer server(with<Script>([](Script& s) {
        s.answer_audio = false;
        s.issue_handles = false;
        s.later_setup_delay_ms = 300;
        s.sends[1] = {R"({"goAway":{"timeLeft":"1s"}})", R"({"goAway":{"timeLeft":"0s"}})",
                      R"({"sessionResumptionUpdate":{"newHandle":"handle-late","resumable":true}})"};
        s.ending = Ending{.kind = Ending::Kind::CloseFrame, .code = 1000, .reason = "", .after_audio = 1};
    }));
    auto opened = open(server);
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    ASSERT_EQ(session.audio.try_send(numbered_chunk(0)), SendResult::Sent);
    auto waiting = session.events.receive_blocking();
    auto renewed = session.events.receive_blocking();
    ASSERT_TRUE(waiting && renewed);
    EXPECT_EQ(*waiting,
              EngineEvent(EngineEvent::Notice("conexão fechada durante a renovação; aguardando a nova")));
    EXPECT_EQ(*renewed, EngineEvent(EngineEvent::Notice("conexão renovada pelo goAway (sessão nova)")));

    ASSERT_EQ(session.audio.try_send(numbered_chunk(1)), SendResult::Sent);
    ASSERT_TRUE(server.wait_for_audio(2));
    session.audio.reset();
    auto last = session.events.receive_blocking();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, EngineEvent(EngineEvent::Closed()));
    // Two connections only, the second started before the late handle existed.
    EXPECT_EQ(server.setup_handles(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

class GeminiWsTlsTest : public GeminiWsTest {
  protected:
    WsTestServer::Options tls() const {
        WsTestServer::Options options;
        options.cert_pem = certs_.server_cert_pem;
        options.key_pem = certs_.server_key_pem;
        return options;
    }
    OpenResult open_as(const FakeGeminiServer& server, std::string_view host) {
        GeminiSettings settings;
        settings.api_key = kKey;
        settings.url = gemini_url_for_base(server.base(host)).value();
        settings.connect_timeout = 2s;  // TLS handshakes on a loaded machine
        settings.end_grace = 300ms;
        auto engine = std::make_shared<GeminiEngine>(settings, std::make_shared<GeminiWsConnector>());
        return runtime_.start(engine->open("en-US")).get();
    }

    test::TempDir dir_;
    test::TestCertificates certs_ = test::make_test_certificates(dir_.path(), {"localhost"});
    ScopedCertFile trust_{certs_.ca_file};
};

// A whole session over verified TLS: replies, a goAway switch-over to a resumed connection (verified
// too), and the end of input. Audio is sent on either side of the switch, not during it, so every reply
// is known to arrive.
TEST_F(GeminiWsTlsTest, WholeSessionWithSwitchOver) {
    FakeGeminiServer server(with<Script>([](Script& s) { s.go_away_after_audio = 2; }), tls());
    auto opened = open_as(server, "localhost");
    ASSERT_TRUE(opened) << opened.error().display();
    auto session = std::move(*opened);
    std::map<EngineEvent::Kind, std::size_t> counts;
    auto read_until = [&](EngineEvent::Kind kind) -> std::optional<EngineEvent> {
        while (auto event = session.events.receive_blocking()) {
            ++counts[event->kind()];
            if (event->kind() == kind) {
                return event;
            }
        }
        return std::nullopt;
    };

    for (std::size_t n = 0; n < 2; ++n) {
        ASSERT_EQ(session.audio.try_send(numbered_chunk(n)), SendResult::Sent);
    }
    EXPECT_EQ(read_until(EngineEvent::Kind::Notice),
              EngineEvent(EngineEvent::Notice("conexão renovada pelo goAway (sessão retomada)")));
    for (std::size_t n = 2; n < 6; ++n) {
        ASSERT_EQ(session.audio.try_send(numbered_chunk(n)), SendResult::Sent);
    }
    ASSERT_TRUE(server.wait_for_audio(6)) << server.audio().size();
    session.audio.reset();
    EXPECT_EQ(read_until(EngineEvent::Kind::Closed), EngineEvent(EngineEvent::Closed()));
    EXPECT_FALSE(session.events.receive_blocking());

    using K = EngineEvent::Kind;
    EXPECT_EQ(counts[K::Usage], 6u);
    EXPECT_EQ(counts[K::TranslatedText], 6u);
    EXPECT_EQ(counts[K::SourceText], 6u);
    EXPECT_EQ(counts[K::Notice], 1u);
    EXPECT_EQ(counts[K::Error], 0u);
    EXPECT_GE(counts[K::Audio], 5u);  // the resampler may hold back the first part
    EXPECT_EQ(server.setup_handles(), (std::vector<std::optional<std::string>>{std::nullopt, "handle-0"}));
    EXPECT_FALSE(server.bad_resumption());
    const auto requests = server.ws().requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.at("x-goog-api-key"), kKey);
    }
}

// The certificate names "localhost" only: reaching the same server as 127.0.0.1 must fail before the
// opening request, so the key never reaches a host that could not prove who it is.
TEST_F(GeminiWsTlsTest, CertificateForAnotherHostIsRefused) {
    FakeGeminiServer server({}, tls());
    auto opened = open_as(server, "127.0.0.1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, EngineError::Kind::ConnectFailed) << opened.error().display();
    EXPECT_TRUE(opened.error().detail.starts_with("tls: ")) << opened.error().detail;
    EXPECT_TRUE(server.ws().requests().empty());
}

}  // namespace
}  // namespace vesk::engines
