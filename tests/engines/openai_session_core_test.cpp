// The running realtime-translation session as a state machine: what it queues for the writer and which
// events it reports, step by step, with the time given by the test.
#include "engines/openai/openai_session_core.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "engines/pcm.h"
#include "support/case_name.h"

namespace vesk::engines {
namespace {

using Clock = OpenAiSessionCore::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kKey = "sk-TESTKEY-0123456789abcdef";

struct Queued {
    nlohmann::json message;
    bool droppable = false;
};

// Records every frame the session queues; the test decides what the writer's queue answers and how many
// stale frames the writer reports.
class OpenAiSessionCoreTest : public ::testing::Test {
  protected:
    OpenAiSessionCore make(milliseconds keepalive = seconds(15), milliseconds close_wait = seconds(5)) {
        OpenAiFrameOutlet outlet;
        outlet.queue = [this](std::string json, bool droppable) {
            if (answer == SendResult::Sent) {
                queued.push_back({nlohmann::json::parse(json), droppable});
            }
            return answer;
        };
        outlet.take_stale = [this] {
            ++stale_reads;
            return std::exchange(stale, 0);
        };
        return OpenAiSessionCore(std::string(kKey), keepalive, close_wait, std::move(outlet), t0);
    }

    static std::vector<float> tone(std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = (i % 2 == 0) ? 0.25f : -0.25f;
        }
        return v;
    }
    static std::size_t appended_samples(const Queued& q) {
        EXPECT_EQ(q.message.value("type", ""), "session.input_audio_buffer.append");
        const auto bytes = base64::decode(q.message.value("audio", ""));
        EXPECT_TRUE(bytes.has_value());
        return bytes ? bytes->size() / 2 : 0;
    }

    Clock::time_point t0 = Clock::now();
    SendResult answer = SendResult::Sent;
    std::uint64_t stale = 0;
    int stale_reads = 0;
    std::vector<Queued> queued;
};

TEST_F(OpenAiSessionCoreTest, EachChunkBecomesOneDroppableAppendAt24kHz) {
    auto core = make();
    const auto chunk = std::vector<float>(960, 0.5f);
    EXPECT_TRUE(core.on_chunk(chunk, t0).empty());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].droppable);
    EXPECT_EQ(appended_samples(queued[0]), 480u);
}

TEST_F(OpenAiSessionCoreTest, ChunkWithoutOutputSampleSendsNothingButCountsAsRecentAudio) {
    auto core = make(seconds(15));
    const std::vector<float> one{0.1f};
    core.on_chunk(one, t0);  // the first sample yields one output sample
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(core.on_chunk(one, t0 + seconds(10)).empty());
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(stale_reads, 1);  // nothing queued, so the stale count was not taken either
    core.on_tick(t0 + seconds(20));
    EXPECT_EQ(queued.size(), 1u) << "the empty chunk at 10 s is recent audio";
    core.on_tick(t0 + seconds(25));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(appended_samples(queued[1]), 2400u);
}

TEST_F(OpenAiSessionCoreTest, SilenceGetsAtMostFourKeepalivesPerMinute) {
    auto core = make(seconds(15));
    core.on_tick(t0 + seconds(15) - milliseconds(1));  // not yet idle long enough
    EXPECT_TRUE(queued.empty());
    for (int s = 15; s <= 60; s += 15) {
        core.on_tick(t0 + seconds(s));
    }
    ASSERT_EQ(queued.size(), 4u);
    for (const auto& q : queued) {
        EXPECT_TRUE(q.droppable);
        const auto bytes = base64::decode(q.message.value("audio", ""));
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, std::vector<std::uint8_t>(4800, 0));
    }
}

TEST_F(OpenAiSessionCoreTest, OneUsageAtEachWholeBilledSecond) {
    auto core = make();
    const auto chunk = tone(960);
    std::vector<EngineEvent> usage;
    for (int i = 1; i <= 100; ++i) {
        for (auto& e : core.on_chunk(chunk, t0)) {
            usage.push_back(e);
            EXPECT_TRUE(i == 50 || i == 100) << "usage after chunk " << i;
        }
    }
    const EngineEvent expected{EngineEvent::Usage(0, 0, 1.0, 0.034 / 60.0)};
    EXPECT_EQ(usage, (std::vector<EngineEvent>{expected, expected}));
}

TEST_F(OpenAiSessionCoreTest, OnlyQueuedAudioIsBilledAndKeepalivesCount) {
    auto core = make(seconds(15));
    // Ten keep-alives are one billed second, reported with the next chunk that is queued.
    for (int i = 1; i <= 10; ++i) {
        core.on_tick(t0 + seconds(15 * i));
    }
    answer = SendResult::Full;
    EXPECT_EQ(core.on_chunk(tone(960), t0 + seconds(151)).size(), 1u);  // a drop notice, no usage
    answer = SendResult::Sent;
    const auto events = core.on_chunk(tone(960), t0 + seconds(152));
    ASSERT_EQ(events.size(), 1u);
    const auto* usage = events[0].get_if<EngineEvent::Usage>();
    ASSERT_NE(usage, nullptr) << describe(events[0]);
    EXPECT_DOUBLE_EQ(usage->audio_seconds, 1.02);
}

TEST_F(OpenAiSessionCoreTest, CongestionNoticesAtTheFirstAndEveryFiftiethDrop) {
    auto core = make();
    answer = SendResult::Full;
    std::vector<std::pair<int, std::string>> notices;
    for (int i = 1; i <= 150; ++i) {
        if (i == 120) {
            answer = SendResult::Closed;  // a writer that stopped counts the same
        }
        for (const auto& e : core.on_chunk(tone(960), t0)) {
            ASSERT_NE(e.get_if<EngineEvent::Notice>(), nullptr) << describe(e);
            notices.emplace_back(i, e.get_if<EngineEvent::Notice>()->text);
        }
    }
    const std::vector<std::pair<int, std::string>> expected{
        {1, "rede congestionada: 1 frame(s) descartado(s)"},
        {50, "rede congestionada: 50 frame(s) descartado(s)"},
        {100, "rede congestionada: 100 frame(s) descartado(s)"},
        {150, "rede congestionada: 150 frame(s) descartado(s)"}};
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(core.dropped_frames(), 150u);
}

TEST_F(OpenAiSessionCoreTest, StaleFramesAreReportedBeforeTheNextAppend) {
    auto core = make();
    stale = 3;
    const auto events = core.on_chunk(tone(960), t0);
    EXPECT_EQ(events, (std::vector<EngineEvent>{EngineEvent::Notice(
                          "rede lenta: 3 frame(s) velho(s) descartado(s) antes do envio")}));
    EXPECT_TRUE(core.on_chunk(tone(960), t0).empty()) << "the count was reset";
    EXPECT_EQ(queued.size(), 2u);
}

TEST_F(OpenAiSessionCoreTest, InputEndQueuesCloseOnceAndStartsTheDeadline) {
    auto core = make(seconds(15), seconds(5));
    EXPECT_TRUE(core.on_input_end(t0 + seconds(1)).empty());
    EXPECT_FALSE(core.input_open());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].message, nlohmann::json::parse(R"({"type":"session.close"})"));
    EXPECT_FALSE(queued[0].droppable);
    EXPECT_EQ(core.close_deadline(), t0 + seconds(6));
    core.on_input_end(t0 + seconds(2));
    core.on_tick(t0 + seconds(60));  // no keep-alive once the input ended
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(core.on_close_deadline(), (std::vector<EngineEvent>{EngineEvent::Closed()}));
    EXPECT_TRUE(core.finished());
}

TEST_F(OpenAiSessionCoreTest, ServiceMessagesBecomeEvents) {
    auto core = make();
    const auto run = [&](const char* json) { return core.on_message(nlohmann::json::parse(json)); };
    EXPECT_EQ(run(R"({"type":"session.input_transcript.delta","delta":"Olá, "})"),
              (std::vector<EngineEvent>{EngineEvent::SourceText("Olá, ")}));
    EXPECT_EQ(run(R"({"type":"session.output_transcript.delta","delta":""})"),
              (std::vector<EngineEvent>{EngineEvent::TranslatedText("")}));
    EXPECT_TRUE(run(R"({"type":"session.updated"})").empty());
    EXPECT_TRUE(run(R"({"type":"session.output_audio.delta","delta":"%%%"})").empty());

    // 480 samples at 24 kHz come back as 960 at 48 kHz.
    const std::string delta = base64::encode(float_to_pcm16(tone(480)));
    const auto audio = core.on_message({{"type", "session.output_audio.delta"}, {"delta", delta}});
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_NE(audio[0].get_if<EngineEvent::Audio>(), nullptr);
    EXPECT_EQ(audio[0].get_if<EngineEvent::Audio>()->samples.size(), 960u);
    EXPECT_FALSE(core.finished());
}

// How the session ends, by what happened and whether the caller's input was still open.
struct EndCase {
    const char* name;
    std::function<std::vector<EngineEvent>(OpenAiSessionCore&)> happen;
    bool input_open;
    EngineEvent last;
};

class OpenAiSessionEnd : public OpenAiSessionCoreTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(OpenAiSessionEnd, GivesClosedOrErrorByTheInputFlag) {
    auto core = make();
    if (!GetParam().input_open) {
        core.on_input_end(t0);
    }
    EXPECT_EQ(GetParam().happen(core), (std::vector<EngineEvent>{GetParam().last}));
    EXPECT_TRUE(core.finished());
    // Nothing follows the last event.
    EXPECT_TRUE(core.on_message(nlohmann::json::parse(R"({"type":"session.closed"})")).empty());
    EXPECT_TRUE(core.on_connection_end().empty());
    EXPECT_TRUE(core.on_chunk(tone(960), t0).empty());
}

const auto kCloseFrame = [](OpenAiSessionCore& c) { return c.on_close_frame("going away"); };
const auto kEmptyClose = [](OpenAiSessionCore& c) { return c.on_close_frame(""); };
const auto kEof = [](OpenAiSessionCore& c) { return c.on_connection_end(); };
const auto kClosedMsg = [](OpenAiSessionCore& c) {
    return c.on_message(nlohmann::json::parse(R"({"type":"session.closed"})"));
};
const auto kErrorMsg = [](OpenAiSessionCore& c) {
    return c.on_message(nlohmann::json::parse(
        R"({"type":"error","error":{"type":"server_error","code":500,"message":"key sk-TESTKEY-0123456789abcdef"}})"));
};
const auto kReadError = [](OpenAiSessionCore& c) {
    return c.on_read_error("stream truncated near sk-TESTKEY-0123456789abcdef");
};

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiSessionEnd,
    ::testing::Values(
        EndCase{"CloseFrameOpen", kCloseFrame, true, EngineEvent::Error("conexão fechada: going away")},
        EndCase{"EmptyCloseOpen", kEmptyClose, true, EngineEvent::Error("conexão fechada: ")},
        EndCase{"CloseFrameEnded", kCloseFrame, false, EngineEvent::Closed()},
        EndCase{"EofOpen", kEof, true, EngineEvent::Error("conexão fechada sem session.closed")},
        EndCase{"EofEnded", kEof, false, EngineEvent::Closed()},
        EndCase{"ClosedOpen", kClosedMsg, true, EngineEvent::Closed()},
        EndCase{"ClosedEnded", kClosedMsg, false, EngineEvent::Closed()},
        EndCase{"ErrorOpen", kErrorMsg, true, EngineEvent::Error("server_error: key ***")},
        EndCase{"ErrorEnded", kErrorMsg, false, EngineEvent::Error("server_error: key ***")},
        EndCase{"ReadErrorEnded", kReadError, false, EngineEvent::Error("stream truncated near ***")}),
    vesk::test::name_field);

TEST_F(OpenAiSessionCoreTest, CloseReasonHoldingTheKeyIsMasked) {
    auto core = make();
    EXPECT_EQ(core.on_close_frame("bad key sk-TESTKEY-0123456789abcdef"),
              (std::vector<EngineEvent>{EngineEvent::Error("conexão fechada: bad key ***")}));
}

}  // namespace
}  // namespace vesk::engines
