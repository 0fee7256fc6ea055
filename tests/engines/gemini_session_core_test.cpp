#include "engines/gemini/gemini_session_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/base64.h"
#include "engines/gemini/gemini_messages.h"
#include "engines/pcm.h"
#include "support/case_name.h"

namespace vesk::engines {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = GeminiSessionCore::Clock;

// What one fake connection was asked to send, and how it answers.
struct PortLog {
    std::vector<std::pair<std::string, FrameUse>> frames;
    SendResult result = SendResult::Sent;
    std::uint64_t stale = 0;
    bool released = false;

    std::size_t audio_frames() const {
        std::size_t n = 0;
        for (const auto& f : frames) {
            n += f.first.find("\"audio\"") != std::string::npos ? 1u : 0u;
        }
        return n;
    }
};

class FakePort final : public GeminiConnectionPort {
  public:
    explicit FakePort(std::shared_ptr<PortLog> log) : log_(std::move(log)) {}
    ~FakePort() override { log_->released = true; }
    SendResult queue(std::string message, FrameUse use, Clock::time_point /*now*/) override {
        if (log_->result == SendResult::Sent) {
            log_->frames.emplace_back(std::move(message), use);
        }
        return log_->result;
    }
    std::uint64_t take_stale() override { return std::exchange(log_->stale, 0); }

  private:
    std::shared_ptr<PortLog> log_;
};

constexpr const char* kKey = "AIzaSy-RECOGNISABLE-TEST-KEY";

std::string audio_part(std::uint32_t rate, std::size_t samples, float amplitude, const char* mime = nullptr) {
    std::vector<float> wave(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        wave[i] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) /
                                                    static_cast<double>(rate)));
    }
    json part = {{"inlineData", {{"data", base64::encode(float_to_pcm16(wave))}}}};
    part["inlineData"]["mimeType"] =
        mime != nullptr ? std::string(mime) : "audio/pcm;rate=" + std::to_string(rate);
    return part.dump();
}

class GeminiSessionCoreTest : public ::testing::Test {
  protected:
    GeminiSessionCoreTest() {
        settings_.api_key = kKey;
        core_.emplace(settings_, "en-US", std::make_unique<FakePort>(first_), t0_);
    }

    void feed(const std::string& text, std::uint64_t generation = 0, milliseconds at = milliseconds(0)) {
        GeminiInbound item;
        item.generation = generation;
        item.message = json::parse(text);
        core_->on_inbound(item, t0_ + at);
    }
    void close(std::string reason, std::uint64_t generation = 0, milliseconds at = milliseconds(0)) {
        GeminiInbound item;
        item.generation = generation;
        item.close_reason = std::move(reason);
        core_->on_inbound(item, t0_ + at);
    }
    void chunk(milliseconds at = milliseconds(0)) {
        core_->on_chunk(std::vector<float>(960, 0.1f), t0_ + at);
    }
    std::vector<EngineEvent> events() { return core_->take_events(); }
    // Starts a switch-over through goAway and completes it with a fresh port.
    std::shared_ptr<PortLog> switch_over() {
        feed(R"({"goAway":{"timeLeft":"10s"}})", core_->current_generation());
        EXPECT_TRUE(core_->take_reconnect());
        auto log = std::make_shared<PortLog>();
        const auto generation = core_->on_reconnected(std::make_unique<FakePort>(log), t0_);
        EXPECT_TRUE(generation);
        EXPECT_EQ(generation, core_->current_generation());
        return log;
    }

    GeminiSettings settings_;
    Clock::time_point t0_ = Clock::now();
    std::shared_ptr<PortLog> first_ = std::make_shared<PortLog>();
    std::optional<GeminiSessionCore> core_;
};

TEST_F(GeminiSessionCoreTest, ChunkBecomesOneAudioMessageAt16k) {
    chunk();
    ASSERT_EQ(first_->frames.size(), 1u);
    EXPECT_EQ(first_->frames[0].second, FrameUse::Droppable);
    const auto message = json::parse(first_->frames[0].first);
    EXPECT_EQ(message.at("realtimeInput").at("audio").at("mimeType"), "audio/pcm;rate=16000");
    const auto bytes = base64::decode(message.at("realtimeInput").at("audio").at("data").get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 640u);  // 320 samples
    EXPECT_TRUE(events().empty());
}

TEST_F(GeminiSessionCoreTest, StaleCountIsReportedBeforeTheNextFrame) {
    first_->stale = 3;
    chunk();
    EXPECT_EQ(events(), std::vector<EngineEvent>{EngineEvent::Notice(
                            "rede lenta: 3 frame(s) velho(s) descartado(s) antes do envio")});
    chunk();
    EXPECT_TRUE(events().empty());
}

TEST_F(GeminiSessionCoreTest, FullWriterQueueCountsDropsAndReportsEveryFiftieth) {
    first_->result = SendResult::Full;
    std::vector<std::string> notices;
    for (int i = 0; i < 101; ++i) {
        chunk();
        for (const auto& e : events()) {
            notices.push_back(e.get_if<EngineEvent::Notice>()->text);
        }
    }
    EXPECT_EQ(notices, (std::vector<std::string>{"rede congestionada: 1 frame(s) descartado(s)",
                                                 "rede congestionada: 51 frame(s) descartado(s)",
                                                 "rede congestionada: 101 frame(s) descartado(s)"}));
    EXPECT_EQ(core_->dropped_frames(), 101u);

    // A stopped writer loses the frame without counting it.
    first_->result = SendResult::Closed;
    chunk();
    EXPECT_EQ(core_->dropped_frames(), 101u);
    EXPECT_TRUE(events().empty());
}

TEST_F(GeminiSessionCoreTest, KeepAliveAfterIdleOnlyWhileInputOpen) {
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(15'000));
    chunk(milliseconds(5'000));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(20'000));
    core_->on_timer(t0_ + milliseconds(19'999));
    EXPECT_EQ(first_->frames.size(), 1u);
    core_->on_timer(t0_ + milliseconds(20'000));
    ASSERT_EQ(first_->frames.size(), 2u);
    EXPECT_EQ(first_->frames[1].first, gemini_keep_alive_message());
    EXPECT_EQ(first_->frames[1].second, FrameUse::Droppable);
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(35'000));

    // Keep-alives are never counted as drops.
    first_->result = SendResult::Full;
    core_->on_timer(t0_ + milliseconds(35'000));
    EXPECT_EQ(core_->dropped_frames(), 0u);
    EXPECT_TRUE(events().empty());

    first_->result = SendResult::Sent;
    core_->on_input_end(t0_ + milliseconds(36'000));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(38'000));
    EXPECT_EQ(first_->frames.back(), std::make_pair(gemini_end_message(), FrameUse::Control));
}

// After the input ends, output that carries translation restarts the grace; a quiet part does not.
TEST_F(GeminiSessionCoreTest, EndGraceReArmedOnlyByActiveMessages) {
    core_->on_input_end(t0_);
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(2'000));

    feed(R"({"serverContent":{"modelTurn":{"parts":[)" + audio_part(24000, 480, 0.001f) + "]}}}", 0,
         milliseconds(1'000));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(2'000));
    feed(R"({"serverContent":{"inputTranscription":{"text":"olá"}}})", 0, milliseconds(1'200));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(2'000));

    feed(R"({"serverContent":{"modelTurn":{"parts":[)" + audio_part(24000, 480, 0.5f) + "]}}}", 0,
         milliseconds(1'500));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(3'500));
    feed(R"({"serverContent":{"outputTranscription":{"text":""}}})", 0, milliseconds(3'000));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(5'000));

    events();
    core_->on_timer(t0_ + milliseconds(4'999));
    EXPECT_FALSE(core_->finished());
    core_->on_timer(t0_ + milliseconds(5'000));
    EXPECT_TRUE(core_->finished());
    EXPECT_EQ(events(), std::vector<EngineEvent>{EngineEvent::Closed()});
    EXPECT_TRUE(first_->released);
}

TEST_F(GeminiSessionCoreTest, UsageThenAudioThenTextsInOneMessage) {
    feed(R"({"usageMetadata":{"promptTokenCount":10,"responseTokenCount":4},"serverContent":{)"
         R"("inputTranscription":{"text":"bom dia"},"outputTranscription":{"text":"good morning"},)"
         R"("modelTurn":{"parts":[)" +
         audio_part(24000, 480, 0.3f) + "]}}}");
    const auto got = events();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], EngineEvent(EngineEvent::Usage(10, 4, 0.0, (10 * 3.5 + 4 * 21.0) / 1e6)));
    ASSERT_NE(got[1].get_if<EngineEvent::Audio>(), nullptr);
    EXPECT_EQ(got[1].get_if<EngineEvent::Audio>()->samples.size(), 960u);
    EXPECT_EQ(got[2], EngineEvent(EngineEvent::TranslatedText("good morning")));
    EXPECT_EQ(got[3], EngineEvent(EngineEvent::SourceText("bom dia")));
}

TEST_F(GeminiSessionCoreTest, FloatTokenCountGivesNoUsage) {
    feed(R"({"usageMetadata":{"promptTokenCount":12.0,"responseTokenCount":3}})");
    EXPECT_TRUE(events().empty());
}

// Each part is resampled from its own rate; a change of rate makes a new resampler instead of feeding
// 16 kHz samples through a 24 kHz filter.
TEST_F(GeminiSessionCoreTest, OutputResamplerFollowsThePartRate) {
    feed(R"({"serverContent":{"modelTurn":{"parts":[)" + audio_part(24000, 480, 0.3f) + "," +
         audio_part(16000, 320, 0.3f, "audio/pcm;rate=16000;") + "," + audio_part(8000, 160, 0.3f) +
         R"(,{"inlineData":{"data":"not base64!","mimeType":"audio/pcm;rate=24000"}},{"text":"x"}]}}})");
    std::vector<std::size_t> sizes;
    for (const auto& e : events()) {
        ASSERT_NE(e.get_if<EngineEvent::Audio>(), nullptr) << describe(e);
        sizes.push_back(e.get_if<EngineEvent::Audio>()->samples.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{960, 960, 960}));
}

TEST_F(GeminiSessionCoreTest, ErrorMemberEndsSessionWithMaskedText) {
    feed(std::string(R"({"error":{"message":"bad key=)") + kKey + " and " + kKey + R"(","code":400}})");
    EXPECT_EQ(events(), std::vector<EngineEvent>{
                            EngineEvent::Error(R"({"code":400,"message":"bad key=*** and ***"})")});
    EXPECT_TRUE(core_->finished());
    EXPECT_TRUE(first_->released);
    chunk();
    feed(R"({"serverContent":{"outputTranscription":{"text":"late"}}})");
    EXPECT_TRUE(events().empty());
}

struct CloseCase {
    const char* name;
    bool input_open;
    const char* reason;
    EngineEvent expected;
};

class GeminiCloseTest : public GeminiSessionCoreTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(GeminiCloseTest, CurrentConnectionClosing) {
    if (!GetParam().input_open) {
        core_->on_input_end(t0_);
    }
    close(GetParam().reason);
    EXPECT_EQ(events(), std::vector<EngineEvent>{GetParam().expected});
    EXPECT_TRUE(core_->finished());
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeminiCloseTest,
    ::testing::Values(CloseCase{"InternalError", true, "Internal error occurred.",
                                EngineEvent::Error("o servidor fechou a conexão: Internal error occurred.")},
                      CloseCase{"NoReason", true, "", EngineEvent::Error("o servidor fechou a conexão: ")},
                      CloseCase{"KeyInReason", true, "key=AIzaSy-RECOGNISABLE-TEST-KEY",
                                EngineEvent::Error("o servidor fechou a conexão: key=***")},
                      CloseCase{"AfterInputEnded", false, "Internal error occurred.", EngineEvent::Closed()}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(GeminiSessionCoreTest, EmptyNewHandleKeepsTheLastUsableOne) {
    feed(R"({"sessionResumptionUpdate":{"newHandle":"h-1","resumable":true}})");
    feed(R"({"sessionResumptionUpdate":{"newHandle":"","resumable":false}})");
    feed(R"({"sessionResumptionUpdate":{"newHandle":7}})");
    EXPECT_EQ(core_->resumption_handle(), "h-1");
}

TEST_F(GeminiSessionCoreTest, SwitchOverResumesAndMovesAudioToTheNewConnection) {
    feed(R"({"sessionResumptionUpdate":{"newHandle":"h-1"}})");
    chunk();
    feed(R"({"goAway":{"timeLeft":"10s"},"serverContent":{"outputTranscription":{"text":"ignored"}}})");
    const auto request = core_->take_reconnect();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->handle, "h-1");
    EXPECT_TRUE(events().empty());  // the rest of a goAway message is not looked at

    // A second goAway while switching is ignored.
    feed(R"({"goAway":{"timeLeft":"5s"}})");
    EXPECT_FALSE(core_->take_reconnect());

    // Meanwhile the old connection keeps carrying audio, and its handle updates still count.
    chunk();
    feed(R"({"sessionResumptionUpdate":{"newHandle":"h-2"}})");
    EXPECT_EQ(first_->audio_frames(), 2u);

    auto second = std::make_shared<PortLog>();
    EXPECT_EQ(core_->on_reconnected(std::make_unique<FakePort>(second), t0_), 1u);
    EXPECT_EQ(events(), std::vector<EngineEvent>{
                            EngineEvent::Notice("conexão renovada pelo goAway (sessão retomada)")});
    // The old connection hears that the input ended and stays open for what it still has to say.
    EXPECT_FALSE(first_->released);
    EXPECT_EQ(first_->frames.back(), std::make_pair(gemini_end_message(), FrameUse::Control));
    EXPECT_TRUE(core_->draining());
    EXPECT_FALSE(core_->reconnecting());
    chunk();
    EXPECT_EQ(second->audio_frames(), 1u);
    EXPECT_EQ(first_->audio_frames(), 2u);
    close("", 0);
    EXPECT_TRUE(first_->released);
    EXPECT_FALSE(core_->draining());

    // The switch-over after this one resumes with the handle the old connection sent last.
    feed(R"({"goAway":{}})", 1);
    EXPECT_EQ(core_->take_reconnect()->handle, "h-2");
}

// The service translates a few seconds behind: replies of the old connection still in flight play first,
// and what the new one delivers meanwhile waits, so the two never interleave.
TEST_F(GeminiSessionCoreTest, NewConnectionWaitsUntilTheOldOneHasDeliveredItsTail) {
    switch_over();
    events();
    feed(R"({"serverContent":{"outputTranscription":{"text":"old-1"}}})", 0);
    feed(R"({"serverContent":{"outputTranscription":{"text":"new-1"}}})", 1);
    feed(R"({"serverContent":{"outputTranscription":{"text":"old-2"}}})", 0);
    feed(R"({"serverContent":{"outputTranscription":{"text":"new-2"}}})", 1);
    EXPECT_EQ(events(), (std::vector<EngineEvent>{EngineEvent::TranslatedText("old-1"),
                                                  EngineEvent::TranslatedText("old-2")}));
    close("", 0);
    EXPECT_EQ(events(), (std::vector<EngineEvent>{EngineEvent::TranslatedText("new-1"),
                                                  EngineEvent::TranslatedText("new-2")}));
    // Once let go of, the old connection is not heard any more.
    feed(R"({"serverContent":{"outputTranscription":{"text":"late"}}})", 0);
    EXPECT_TRUE(events().empty());
}

// 100 ms of the old connection's translated voice, as the service sends it.
std::string old_voice() {
    return R"({"serverContent":{"modelTurn":{"parts":[)" + audio_part(24'000, 2'400, 0.3f) + "]}}}";
}

struct OldMessage {
    milliseconds at;
    std::string text;
};

struct DrainEnd {
    const char* name;
    std::vector<OldMessage> old_messages;  // what the old connection says after the switch, and when
    milliseconds ends_at;                  // when the drain is over
};

class GeminiDrainTest : public GeminiSessionCoreTest, public ::testing::WithParamInterface<DrainEnd> {};

// The old connection is let go as soon as it has said all it will; the new connection's reply, held until
// then, follows it.
TEST_P(GeminiDrainTest, OldConnectionIsLetGoOnceItHasSaidAllItWill) {
    switch_over();
    events();
    feed(R"({"serverContent":{"outputTranscription":{"text":"new"}}})", 1, milliseconds(50));
    std::optional<milliseconds> ended_at;
    const auto check_end = [&](milliseconds now) {
        if (!ended_at && !core_->draining()) {
            ended_at = now;
        }
    };
    std::size_t next = 0;
    const auto& old = GetParam().old_messages;
    for (milliseconds now(0); now <= milliseconds(15'000) && !ended_at; now += milliseconds(10)) {
        for (; next < old.size() && old[next].at <= now; ++next) {
            feed(old[next].text, 0, now);
            check_end(now);
        }
        if (const auto deadline = core_->next_deadline(); deadline && *deadline <= t0_ + now) {
            core_->on_timer(t0_ + now);
        }
        check_end(now);
    }
    ASSERT_TRUE(ended_at);
    EXPECT_EQ(ended_at->count(), GetParam().ends_at.count());
    EXPECT_TRUE(first_->released);
    const auto out = events();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), EngineEvent::TranslatedText("new"));
}

std::vector<OldMessage> voice_every(milliseconds step, milliseconds until) {
    std::vector<OldMessage> out;
    for (milliseconds at = step; at <= until; at += step) {
        out.push_back({at, old_voice()});
    }
    return out;
}

std::vector<OldMessage> voice_then(milliseconds at, std::string last) {
    return {{milliseconds(100), old_voice()}, {milliseconds(200), old_voice()}, {at, std::move(last)}};
}

INSTANTIATE_TEST_SUITE_P(
    Ends, GeminiDrainTest,
    ::testing::Values(
        DrainEnd{"SilentFromTheStart", {}, milliseconds(2'000)},
        DrainEnd{"TranscriptsDoNotHoldIt",
                 {{milliseconds(1'500), R"({"serverContent":{"outputTranscription":{"text":"old"}}})"}},
                 milliseconds(2'000)},
        DrainEnd{"ShortSilenceAfterItsLastVoice", voice_every(milliseconds(400), milliseconds(1'200)),
                 milliseconds(1'800)},
        DrainEnd{"VoiceUntilTheLimit", voice_every(milliseconds(400), milliseconds(12'000)),
                 milliseconds(10'000)},
        DrainEnd{"TurnComplete", voice_then(milliseconds(300), R"({"serverContent":{"turnComplete":true}})"),
                 milliseconds(300)},
        DrainEnd{"GenerationComplete",
                 voice_then(milliseconds(250), R"({"serverContent":{"generationComplete":true}})"),
                 milliseconds(250)},
        DrainEnd{"TranscriptFinished",
                 voice_then(milliseconds(280),
                            R"({"serverContent":{"outputTranscription":{"text":".","finished":true}}})"),
                 milliseconds(280)},
        DrainEnd{"TurnNotCompleteYet",
                 voice_then(milliseconds(300), R"({"serverContent":{"turnComplete":false}})"),
                 milliseconds(800)}),
    vesk::test::name_field);

// A scripted old connection that goes on answering for a second and a half after the switch while the new
// one answers at once: every reply comes out, the old ones first, and the new ones, held meanwhile, come
// out with their silence beyond 150 ms left out up to the time they were held, so the playout is not left
// that far behind. Their voice is never cut.
TEST_F(GeminiSessionCoreTest, HeldRepliesComeOutWholeAfterTheOldOnesWithTheirLongPausesShortened) {
    switch_over();
    events();
    // The new connection's replies: 100 ms of voice then 400 ms of silence, five times, the first at 100 ms.
    const std::string silence =
        R"({"serverContent":{"modelTurn":{"parts":[)" + audio_part(24'000, 9'600, 0.0f) + "]}}}";
    for (int i = 0; i < 5; ++i) {
        feed(old_voice(), 1, milliseconds(100 + 500 * i));
        feed(silence, 1, milliseconds(150 + 500 * i));
    }
    for (int i = 1; i <= 15; ++i) {
        feed(old_voice(), 0, milliseconds(100 * i));
        ASSERT_TRUE(core_->draining());
    }
    const auto old_out = events();
    ASSERT_EQ(old_out.size(), 15u);
    // 600 ms after the old connection's last voice the held replies come out.
    core_->on_timer(t0_ + milliseconds(2'099));
    EXPECT_TRUE(core_->draining());
    core_->on_timer(t0_ + milliseconds(2'100));
    ASSERT_FALSE(core_->draining());
    std::vector<float> released;
    for (const auto& e : events()) {
        const auto* a = e.get_if<EngineEvent::Audio>();
        ASSERT_NE(a, nullptr) << describe(e);
        released.insert(released.end(), a->samples.begin(), a->samples.end());
    }
    // Held for 2 s: all the voice (5 x 100 ms) and 150 ms of each pause stay, the rest of the silence goes.
    std::size_t voiced = 0;
    for (std::size_t at = 0; at + 480 <= released.size(); at += 480) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + 480; ++i) {
            sum += static_cast<double>(released[i]) * static_cast<double>(released[i]);
        }
        voiced += std::sqrt(sum / 480.0) > 0.01 ? 1u : 0u;
    }
    EXPECT_GE(voiced, 49u);
    // (Each pause keeps up to one block more: the resampler's output does not start on a block boundary.)
    EXPECT_NEAR(static_cast<double>(released.size()), (5 * 0.1 + 5 * 0.15) * 48'000.0, 3'000.0);
    // Replies after the window play as they come.
    feed(silence, 1, milliseconds(5'200));
    const auto later = events();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].get_if<EngineEvent::Audio>()->samples.size(), 19'200u);
}

// "retomada" only when the setup of the new connection carried a handle, not when one came in meanwhile.
TEST_F(GeminiSessionCoreTest, HandleArrivingAfterTheRequestStillMakesANewSession) {
    feed(R"({"goAway":{}})");
    ASSERT_TRUE(core_->take_reconnect());
    feed(R"({"sessionResumptionUpdate":{"newHandle":"h-late"}})");
    core_->on_reconnected(std::make_unique<FakePort>(std::make_shared<PortLog>()), t0_);
    EXPECT_EQ(events(),
              std::vector<EngineEvent>{EngineEvent::Notice("conexão renovada pelo goAway (sessão nova)")});
}

TEST_F(GeminiSessionCoreTest, SwitchOverWithoutHandleIsANewSession) {
    switch_over();
    EXPECT_EQ(events(),
              std::vector<EngineEvent>{EngineEvent::Notice("conexão renovada pelo goAway (sessão nova)")});
}

TEST_F(GeminiSessionCoreTest, GoAwayIgnoredFromOldConnectionOrAfterInputEnded) {
    switch_over();
    events();
    feed(R"({"goAway":{}})", 0);  // from the retired connection
    EXPECT_FALSE(core_->take_reconnect());
    core_->on_input_end(t0_);
    feed(R"({"goAway":{}})", 1);
    EXPECT_FALSE(core_->take_reconnect());
    EXPECT_FALSE(core_->reconnecting());
}

TEST_F(GeminiSessionCoreTest, OldConnectionClosingBeforeTheSwitchCompletes) {
    feed(R"({"goAway":{}})");
    ASSERT_TRUE(core_->take_reconnect());
    close("going away");
    EXPECT_EQ(events(), std::vector<EngineEvent>{
                            EngineEvent::Notice("conexão fechada durante a renovação; aguardando a nova")});
    EXPECT_FALSE(core_->finished());
    auto second = std::make_shared<PortLog>();
    EXPECT_EQ(core_->on_reconnected(std::make_unique<FakePort>(second), t0_), 1u);
    EXPECT_EQ(events(),
              std::vector<EngineEvent>{EngineEvent::Notice("conexão renovada pelo goAway (sessão nova)")});
    chunk();
    EXPECT_EQ(second->audio_frames(), 1u);
}

TEST_F(GeminiSessionCoreTest, OldConnectionClosingAfterTheSwitchProducesNothing) {
    switch_over();
    events();
    // Translation still arriving from the old connection is delivered.
    feed(R"({"serverContent":{"outputTranscription":{"text":"tail"}}})", 0);
    EXPECT_EQ(events(), std::vector<EngineEvent>{EngineEvent::TranslatedText("tail")});
    close("going away", 0);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(core_->finished());
    // The new connection closing is the end of the session.
    close("Internal error occurred.", 1);
    EXPECT_EQ(events(), std::vector<EngineEvent>{
                            EngineEvent::Error("o servidor fechou a conexão: Internal error occurred.")});
}

TEST_F(GeminiSessionCoreTest, FailedSwitchOverEndsTheSession) {
    feed(R"({"goAway":{}})");
    ASSERT_TRUE(core_->take_reconnect());
    core_->on_reconnected(std::unexpected(EngineError::connect_failed(std::string("wss://h/?key=") + kKey)),
                          t0_);
    EXPECT_EQ(events(), std::vector<EngineEvent>{EngineEvent::Error(
                            "falha ao reconectar depois do goAway: falha de conexão: wss://h/?key=***")});
    EXPECT_TRUE(core_->finished());
    EXPECT_TRUE(first_->released);
}

// The input ending while the switch is under way: the old connection, which heard the end, is about to be
// closed, so the resumed one is told too.
TEST_F(GeminiSessionCoreTest, InputEndedDuringSwitchIsRepeatedOnTheNewConnection) {
    feed(R"({"goAway":{}})");
    ASSERT_TRUE(core_->take_reconnect());
    core_->on_input_end(t0_);
    EXPECT_EQ(first_->frames.back().first, gemini_end_message());
    auto second = std::make_shared<PortLog>();
    core_->on_reconnected(std::make_unique<FakePort>(second), t0_ + milliseconds(500));
    ASSERT_EQ(second->frames.size(), 1u);
    EXPECT_EQ(second->frames[0], std::make_pair(gemini_end_message(), FrameUse::Control));
    // The end grace waits for the old connection to be done.
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(2'500));
    close("", 0, milliseconds(600));
    EXPECT_EQ(core_->next_deadline(), t0_ + milliseconds(2'000));
}

}  // namespace
}  // namespace vesk::engines
