// OpenAiEngine against the fake realtime-translation service: the opening handshake and its failures, how
// sessions end, TLS with verification, and that the key never shows in a text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "openai_engine_fixture.h"
#include "support/case_name.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::engines::openai_test {
namespace {

// --- Opening --------------------------------------------------------------------------------------------

struct LanguageCase {
    // The language handed to open, next to the one the configuration must carry. Both "-" and "_"
    // end the part that is kept: "pt-BR" becomes "pt", "zh_Hant_TW" becomes "zh", and "fr" stays
    // whole.
    const char* target;
    const char* sent;
};

class OpenAiEngineLanguage : public OpenAiEngineTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(OpenAiEngineLanguage, ConfigurationCarriesTheCutLanguageAndTheHeaders) {
    FakeOpenAiServer server({});
    auto opened = open(settings_for(server), GetParam().target);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // Ends the input without sending any audio; drain then waits for the session to finish before
    // the recorded messages are read.
    opened->audio.reset();
    drain(*opened);

    const auto received = server.received();
    ASSERT_GE(received.size(), 1u);
    // In nlohmann::json a braced list of pairs that start with a string becomes an object, hence
    // the doubled braces. The whole message is compared, so an additional member fails the test
    // just as a missing one does.
    const nlohmann::json expected = {{"type", "session.update"},
                                     {"session",
                                      {{"audio",
                                        {{"input", {{"transcription", {{"model", "gpt-realtime-whisper"}}}}},
                                         {"output", {{"language", GetParam().sent}}}}}}}};
    EXPECT_EQ(received[0], expected);

    const auto requests = server.requests();
    // One request for the whole session: the engine must not connect a second time.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/realtime/translations?model=gpt-realtime-translate");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kKey);
    EXPECT_EQ(requests[0].headers.at("openai-safety-identifier"), "vesk");
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenAiEngineLanguage,
                         ::testing::Values(LanguageCase{"pt-BR", "pt"}, LanguageCase{"zh_Hant_TW", "zh"},
                                           LanguageCase{"fr", "fr"}),
                         [](const auto& param_info) {
                             // Google Test accepts only letters, digits and underscores in a test
                             // name, so a target such as "pt-BR" cannot be used as it stands.
                             return vesk::test::case_name(param_info.param.target, param_info.index);
                         });

TEST_F(OpenAiEngineTest, OtherFramesBeforeTheAcknowledgementAreIgnored) {
    FakeOpenAiServer::Script script;
    script.chatter = 6;  // other events, garbage and a binary frame, then session.updated
    script.chatter_interval = 10ms;
    FakeOpenAiServer server(script);
    auto opened = open(settings_for(server));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // True only if open waited through all the chatter; an engine that took an earlier frame for
    // the acknowledgement could return before it was over.
    EXPECT_TRUE(server.chatter_done());
    opened->audio.reset();
    EXPECT_EQ(drain(*opened).back(), EngineEvent(EngineEvent::Closed()));
}

TEST_F(OpenAiEngineTest, OtherFramesDoNotRestartTheWaitForTheAcknowledgement) {
    FakeOpenAiServer::Script script;
    script.opening = FakeOpenAiServer::Opening::Stall;
    script.chatter = 80;  // a frame every 50 ms for four seconds, far beyond the wait
    script.chatter_interval = 50ms;
    FakeOpenAiServer server(script);
    auto settings = settings_for(server);
    // The chatter lasts 80 × 50 ms = 4 s, so about eight frames arrive within this 400 ms wait. If
    // each of them restarted it, the open would outlast the chatter.
    settings.connect_timeout = 400ms;
    EXPECT_EQ(open_error(open(settings)), EngineError::timed_out());
    // Tells a single overall deadline from one that is renewed per frame: both end in timed_out,
    // but only the first ends while frames are still coming.
    EXPECT_FALSE(server.chatter_done()) << "the wait only ended once the frames stopped coming";
}

struct OpeningCase {
    const char* name;
    FakeOpenAiServer::Script script;
    // Compared as a whole, so the wording counts and not just the kind of error.
    EngineError expected;
};

class OpenAiEngineOpening : public OpenAiEngineTest, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(OpenAiEngineOpening, FailsWithTheRightErrorAndNoKey) {
    FakeOpenAiServer server(GetParam().script);
    auto settings = settings_for(server);
    // The Stall case lasts this long, since nothing but the deadline ends it.
    settings.connect_timeout = 500ms;
    // open_error also searches the displayed text for the key before the comparison.
    EXPECT_EQ(open_error(open(settings)), GetParam().expected);
}

// An empty `error_member` leaves the script's default in place, so the case without an error
// object passes the JSON text "null" instead. `reason` is assigned even when empty, which gives a
// close frame without a reason.
FakeOpenAiServer::Script opening_script(FakeOpenAiServer::Opening opening, std::string error_member = {},
                                        std::string reason = {}) {
    FakeOpenAiServer::Script s;
    s.opening = opening;
    if (!error_member.empty()) {
        s.error_member = std::move(error_member);
    }
    s.close_reason = std::move(reason);
    return s;
}

using Opening = FakeOpenAiServer::Opening;
using test::ScopedCertFile;

// The label of an error event is its code if that is a string, else its type, else "erro": code
// 429 with type "rate_limit_exceeded" gives the type. A message that is not a string counts as
// empty, so 5 yields "erro: ". A close frame keeps the colon even without a reason, while a
// dropped connection has none, which tells the two apart. The key inside the JSON and the close
// reason is written out and must stay equal to kKey, or the masking to *** has nothing to match.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiEngineOpening,
    ::testing::Values(
        OpeningCase{"Stall", opening_script(Opening::Stall), EngineError::timed_out()},
        OpeningCase{
            "ErrorEvent",
            opening_script(Opening::Error,
                           R"({"type":"invalid_request_error","code":"invalid_api_key",)"
                           R"("message":"Incorrect API key provided: sk-proj-LEAKCHECK-7f3a9c2e41b8d6.",)"
                           R"("param":null,"event_id":null})"),
            EngineError::rejected("invalid_api_key: Incorrect API key provided: ***.")},
        OpeningCase{"NumericCodeFallsBackToType",
                    opening_script(Opening::Error,
                                   R"({"type":"rate_limit_exceeded","code":429,"message":"Slow down"})"),
                    EngineError::rejected("rate_limit_exceeded: Slow down")},
        OpeningCase{"NoLabelNoMessage", opening_script(Opening::Error, R"({"code":null,"message":5})"),
                    EngineError::rejected("erro: ")},
        OpeningCase{"NoErrorObject", opening_script(Opening::Error, "null"), EngineError::rejected("erro: ")},
        OpeningCase{"CloseFrame", opening_script(Opening::CloseFrame, {}, "policy violation"),
                    EngineError::rejected("conexão fechada na abertura: policy violation")},
        OpeningCase{"CloseFrameQuotingTheKey",
                    opening_script(Opening::CloseFrame, {}, "bad key sk-proj-LEAKCHECK-7f3a9c2e41b8d6"),
                    EngineError::rejected("conexão fechada na abertura: bad key ***")},
        OpeningCase{"CloseWithoutReason", opening_script(Opening::CloseFrame),
                    EngineError::rejected("conexão fechada na abertura: ")},
        OpeningCase{"Drop", opening_script(Opening::Drop),
                    EngineError::rejected("conexão fechada na abertura")}),
    vesk::test::name_field);

class OpenAiEngineRefusal : public OpenAiEngineTest, public ::testing::WithParamInterface<int> {};

// A refusal at the HTTP level is ConnectFailed, unlike the cases above, where the upgrade succeeds
// and the service then rejects the session.
TEST_P(OpenAiEngineRefusal, RefusedUpgradeIsConnectFailedWithTheStatus) {
    FakeOpenAiServer::Script script;
    script.reject_status = GetParam();
    // The service quotes the key back in its 401 body.
    script.reject_body = R"({"error":{"message":"Incorrect API key provided: )" + kKey + R"("}})";
    FakeOpenAiServer server(script);
    const auto error = open_error(open(settings_for(server)));
    EXPECT_EQ(error.kind, EngineError::Kind::ConnectFailed);
    // The detail is searched for its parts, not compared whole, so the text around the status and
    // the body may change. The second search shows that the body is passed on with the key masked.
    EXPECT_NE(error.detail.find(std::to_string(GetParam())), std::string::npos) << error.detail;
    EXPECT_NE(error.detail.find("Incorrect API key provided: ***"), std::string::npos) << error.detail;
}

INSTANTIATE_TEST_SUITE_P(Statuses, OpenAiEngineRefusal, ::testing::Values(401, 429, 503),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return "Http" + std::to_string(param_info.param);
                         });

TEST_F(OpenAiEngineTest, KeyWithControlCharacterFailsBeforeConnecting) {
    FakeOpenAiServer server({});
    auto settings = settings_for(server);
    // In the authorization header, CR LF would end the line and turn the rest into a header of its
    // own. The key therefore has to be refused as a whole.
    settings.api_key = kKey + "\r\nX-Injected: 1";
    EXPECT_EQ(open_error(open(settings)), EngineError::missing_config("OPENAI_API_KEY inválida"));
    // The error alone would not show when the check ran; a count of zero shows that it came before
    // any connection.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(OpenAiEngineTest, NothingListeningIsConnectFailed) {
    std::string url;
    {
        // Started only to obtain a port. It is destroyed at the end of this block, so by the time
        // of the open nothing of the fake listens at the copied URL.
        FakeOpenAiServer gone({});
        url = *openai_url_for_origin(gone.origin());
    }
    OpenAiSettings settings;
    settings.api_key = kKey;
    settings.url = url;
    EXPECT_EQ(open_error(open(settings)).kind, EngineError::Kind::ConnectFailed);
}

// Races the open against a timer and tells whether the timer won. The || operator cancels the
// loser and waits until it has finished, so the open has unwound by the time this returns. An open
// that fails with an error value has also finished and would give index 0, hence false.
asio::awaitable<bool> open_then_abandon(std::shared_ptr<OpenAiEngine> engine,
                                        std::chrono::milliseconds after) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    auto raced = co_await (engine->open("en-US") || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
}

TEST_F(OpenAiEngineTest, AbandonedOpenClosesItsConnection) {
    FakeOpenAiServer server(opening_script(Opening::Stall));
    auto settings = settings_for(server);
    settings.connect_timeout = 30s;  // only the caller's own deadline ends this wait
    auto engine = std::make_shared<OpenAiEngine>(settings);
    // The engine is still held by this test, so the connection has to be closed by the cancelled
    // open itself and not by the engine's destructor.
    EXPECT_TRUE(runtime_.start(open_then_abandon(engine, 300ms)).get());
    // Makes sure that there was a connection to abandon; without one the next check would say
    // nothing about closing.
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_TRUE(server.wait_for_ended_connections(1)) << "the abandoned connection is still open";
}

// --- How a session ends ---------------------------------------------------------------------------------

struct EndingCase {
    const char* name;
    FakeOpenAiServer::Script script;
    bool end_input;  // the caller drops its audio after the two chunks
    // The event that must come last. Those before it are checked only for not being final.
    EngineEvent last;
};

class OpenAiEngineEnding : public OpenAiEngineTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(OpenAiEngineEnding, LastEventDependsOnWhetherTheInputWasOpen) {
    FakeOpenAiServer server(GetParam().script);
    auto settings = settings_for(server);
    // Bounds the case in which the service never reacts to the end: the session then gives up
    // waiting after 300 ms and still reports Closed.
    settings.close_wait = 300ms;
    auto opened = open(settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    opened->audio.try_send(tone(960));
    opened->audio.try_send(tone(960, 960));
    // Without this step the input stays open for the whole drain, so the ending has to come from
    // the service.
    if (GetParam().end_input) {
        // Three messages are the configuration and the two appends. Waiting for them keeps the end
        // of the input from overtaking the audio that the case relies on.
        ASSERT_TRUE(server.wait_for_received(3));
        opened->audio.reset();
    }
    const auto events = drain(*opened);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), GetParam().last) << describe(events.back());
    // The bound leaves out the last event; one that is final any earlier would mean that the
    // session went on after its end.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_FALSE(events[i].is_final()) << describe(events[i]);
    }
    // Once the session has ended the caller's audio queue says so.
    EXPECT_EQ(opened->audio.try_send(tone(960)), SendResult::Closed);
}

FakeOpenAiServer::Script ending_script(FakeOpenAiServer::MidSession mid,
                                       FakeOpenAiServer::OnSessionClose on_close, std::string reason = {}) {
    FakeOpenAiServer::Script s;
    s.mid_session = mid;
    // Two matches the number of chunks the test sends, so the mid-session action comes after the
    // audio. Without such an action the count is 0.
    s.mid_session_after = mid == FakeOpenAiServer::MidSession::None ? 0 : 2;
    s.on_close = on_close;
    s.close_reason = std::move(reason);
    // Set for every ending, though only the Error case expects its text. As in the opening cases,
    // the key is written out and has to match kKey.
    s.error_member =
        R"({"type":"server_error","code":"server_error","message":"Boom for sk-proj-LEAKCHECK-7f3a9c2e41b8d6","param":null,"event_id":"evt_1"})";
    return s;
}

using Mid = FakeOpenAiServer::MidSession;
using OnClose = FakeOpenAiServer::OnSessionClose;

// Once the caller has ended its input, any ending counts as a normal one: session.closed, a close
// frame (its reason "bye" is not reported), a dropped connection and plain silence all give
// Closed. While the input is still open, the same close frame or drop is an Error. A close frame
// keeps "conexão fechada: " even with an empty reason, and a drop has a text of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiEngineEnding,
    ::testing::Values(
        EndingCase{"SessionClosed", ending_script(Mid::None, OnClose::Closed), true, EngineEvent::Closed()},
        EndingCase{"CloseFrameAfterEnd", ending_script(Mid::None, OnClose::CloseFrame, "bye"), true,
                   EngineEvent::Closed()},
        EndingCase{"DropAfterEnd", ending_script(Mid::None, OnClose::Drop), true, EngineEvent::Closed()},
        EndingCase{"SilentAfterEnd", ending_script(Mid::None, OnClose::Ignore), true, EngineEvent::Closed()},
        EndingCase{"CloseFrameWhileOpen",
                   ending_script(Mid::CloseFrame, OnClose::Closed, "server going away"), false,
                   EngineEvent::Error("conexão fechada: server going away")},
        EndingCase{"CloseFrameWithoutReasonWhileOpen", ending_script(Mid::CloseFrame, OnClose::Closed), false,
                   EngineEvent::Error("conexão fechada: ")},
        EndingCase{"CloseFrameQuotingTheKey",
                   ending_script(Mid::CloseFrame, OnClose::Closed, "bad key " + kKey), false,
                   EngineEvent::Error("conexão fechada: bad key ***")},
        EndingCase{"DropWhileOpen", ending_script(Mid::Drop, OnClose::Closed), false,
                   EngineEvent::Error("conexão fechada sem session.closed")},
        EndingCase{"ErrorEvent", ending_script(Mid::Error, OnClose::Closed), false,
                   EngineEvent::Error("server_error: Boom for ***")}),
    vesk::test::name_field);

TEST_F(OpenAiEngineTest, DroppingTheWholeSessionStillEndsTheInputAtTheService) {
    FakeOpenAiServer server({});
    auto opened = open(settings_for(server));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_EQ(opened->audio.try_send(tone(960)), SendResult::Sent);
    // The configuration and the append must have arrived first, so that the third message awaited
    // below can only be a result of dropping the session.
    ASSERT_TRUE(server.wait_for_received(2));
    *opened = EngineSession{};
    ASSERT_TRUE(server.wait_for_received(3));
    // No event queue is left to read after the drop, so the service's record is the only place
    // where the orderly end can be seen.
    const auto received = server.received();
    EXPECT_EQ(received.back(), nlohmann::json::parse(R"({"type":"session.close"})"));
}

// --- TLS ------------------------------------------------------------------------------------------------

TEST_F(OpenAiEngineTest, WholeSessionOverVerifiedTls) {
    // Declared first and so destroyed last: the directory with the certificate files remains until
    // the server and `trust` are gone.
    test::TempDir dir;
    const auto certs = test::make_test_certificates(dir.path(), {"localhost"});
    ScopedCertFile trust(certs.ca_file);
    FakeOpenAiServer::Script script;
    script.input_transcript = {"Oi"};
    script.output_transcript = {"Hi"};
    FakeOpenAiServer server(script, {certs.server_cert_pem, certs.server_key_pem});
    const auto settings = settings_for(server, "localhost");
    ASSERT_TRUE(settings.url.starts_with("wss://localhost:")) << settings.url;

    auto opened = open(settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_EQ(opened->audio.try_send(tone(960)), SendResult::Sent);
    ASSERT_TRUE(server.wait_for_received(2));
    opened->audio.reset();
    const auto events = drain(*opened);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), EngineEvent(EngineEvent::Closed()));
    // Searched for anywhere in the list, because the order of transcripts and audio is not what
    // this test is about.
    for (const EngineEvent& expected :
         {EngineEvent(EngineEvent::SourceText("Oi")), EngineEvent(EngineEvent::TranslatedText("Hi"))}) {
        EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end()) << describe(expected);
    }
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const EngineEvent& e) { return e.kind() == EngineEvent::Kind::Audio; }));
    EXPECT_EQ(server.requests().at(0).headers.at("authorization"), "Bearer " + kKey);
    EXPECT_EQ(of_type(server.received(), "session.input_audio_buffer.append").size(), 1u);
}

TEST_F(OpenAiEngineTest, CertificateForAnotherHostIsRefusedBeforeTheKeyIsSent) {
    test::TempDir dir;
    const auto certs = test::make_test_certificates(dir.path(), {"other.example"});
    // The issuing authority is made known here just as in the test above, which leaves the host
    // name as the only reason to refuse the certificate.
    ScopedCertFile trust(certs.ca_file);
    FakeOpenAiServer server({}, {certs.server_cert_pem, certs.server_key_pem});
    const auto error = open_error(open(settings_for(server, "localhost")));
    EXPECT_EQ(error.kind, EngineError::Kind::ConnectFailed);
    // ConnectFailed also covers refused upgrades and closed ports; the prefix pins the failure to
    // the TLS step.
    EXPECT_TRUE(error.detail.starts_with("tls: ")) << error.detail;
    // The key travels in a header of the upgrade request, so an empty list means that the
    // connection ended before the key was sent.
    EXPECT_TRUE(server.requests().empty()) << "the key went out over an unverified connection";
}

}  // namespace
}  // namespace vesk::engines::openai_test
