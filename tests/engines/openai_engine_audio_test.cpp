// The audio road of OpenAiEngine against the fake realtime-translation service: what goes on the wire for
// the caller's chunks, what comes back, the keep-alive, usage, and the notices of a congested network.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "engines/pcm.h"
#include "engines/resampler.h"
#include "openai_engine_fixture.h"

namespace vesk::engines::openai_test {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t appended_samples(const nlohmann::json& append) {
    const auto pcm = base64::decode(append.value("audio", ""));
    EXPECT_TRUE(pcm.has_value()) << append;
    return pcm ? pcm->size() / 2 : 0;
}

TEST_F(OpenAiEngineTest, WholeSessionOneAppendPerChunkAndTheTranslationBack) {
    FakeOpenAiServer::Script script;
    script.input_transcript = {"Olá", ", tudo", " bem?"};
    script.output_transcript = {"Hello", ", how", " are you?"};
    FakeOpenAiServer server(script);
    auto opened = open(settings_for(server));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();

    constexpr std::size_t kChunks = 5;
    auto expected_24k = Resampler::create(48'000, 24'000).value();
    std::vector<std::vector<float>> sent_24k;
    for (std::size_t i = 0; i < kChunks; ++i) {
        const auto chunk = tone(960, i * 960);
        sent_24k.push_back(expected_24k.process(chunk));
        ASSERT_EQ(opened->audio.try_send(AudioChunk(chunk)), SendResult::Sent);
    }
    ASSERT_TRUE(server.wait_for_received(1 + kChunks));
    opened->audio.reset();
    const auto events = drain(*opened);

    // On the wire: the configuration, one append of 480 samples at 24 kHz per 20 ms chunk, the end.
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1 + kChunks + 1);
    EXPECT_EQ(received.back(), nlohmann::json::parse(R"({"type":"session.close"})"));
    const auto appends = of_type(received, "session.input_audio_buffer.append");
    ASSERT_EQ(appends.size(), kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) {
        EXPECT_EQ(appends[i].size(), 2u) << appends[i];
        const auto pcm = base64::decode(appends[i].value("audio", ""));
        ASSERT_TRUE(pcm.has_value());
        EXPECT_EQ(*pcm, float_to_pcm16(sent_24k[i])) << "append " << i;
    }

    // Back: the translated audio at 48 kHz (the fake sends the 24 kHz audio back), both transcripts in
    // order, then Closed.
    std::size_t audio_samples = 0;
    std::string source;
    std::string translated;
    for (const auto& e : events) {
        if (const auto* a = e.get_if<EngineEvent::Audio>()) {
            audio_samples += a->samples.size();
        } else if (const auto* s = e.get_if<EngineEvent::SourceText>()) {
            source += s->text;
        } else if (const auto* t = e.get_if<EngineEvent::TranslatedText>()) {
            translated += t->text;
        }
    }
    EXPECT_EQ(audio_samples, kChunks * 960);
    EXPECT_EQ(source, "Olá, tudo bem?");
    EXPECT_EQ(translated, "Hello, how are you?");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), EngineEvent(EngineEvent::Closed()));
}

TEST_F(OpenAiEngineTest, GarbageAndBinaryFramesMidSessionChangeNothing) {
    FakeOpenAiServer::Script script;
    script.binary_frames = true;
    script.mid_session = FakeOpenAiServer::MidSession::Garbage;
    script.mid_session_after = 1;
    FakeOpenAiServer server(script);
    auto opened = open(settings_for(server));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    opened->audio.try_send(tone(960));
    opened->audio.try_send(tone(960, 960));
    ASSERT_TRUE(server.wait_for_received(3));
    opened->audio.reset();
    const auto events = drain(*opened);
    std::vector<EngineEvent::Kind> kinds;
    for (const auto& e : events) {
        kinds.push_back(e.kind());
    }
    using K = EngineEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Audio, K::Audio, K::Closed}));
}

// With the keep-alive shortened to 300 ms, chunks that yield no 24 kHz sample (a one-sample chunk in the
// wrong phase, an empty chunk) go nowhere but keep the session from sending silence; once they stop, the
// silence comes.
TEST_F(OpenAiEngineTest, ChunksWithoutOutputSendNothingButCountAsRecentAudio) {
    FakeOpenAiServer server({});
    auto settings = settings_for(server);
    settings.keepalive_idle = 300ms;
    auto opened = open(settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();

    // The first sample of the stream yields one output sample, the second none.
    ASSERT_EQ(opened->audio.try_send(AudioChunk{0.25f}), SendResult::Sent);
    ASSERT_EQ(opened->audio.try_send(AudioChunk{0.25f}), SendResult::Sent);
    for (int i = 0; i < 30; ++i) {  // 1.5 s, five keep-alive periods
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(opened->audio.try_send(AudioChunk{}), SendResult::Sent);
    }
    auto appends = of_type(server.received(), "session.input_audio_buffer.append");
    ASSERT_EQ(appends.size(), 1u);
    EXPECT_EQ(appended_samples(appends[0]), 1u);

    ASSERT_TRUE(server.wait_for_received(3)) << "no keep-alive once the chunks stopped";
    appends = of_type(server.received(), "session.input_audio_buffer.append");
    ASSERT_EQ(appends.size(), 2u);
    EXPECT_EQ(base64::decode(appends[1].value("audio", "")), std::vector<std::uint8_t>(4800, 0));
    opened->audio.reset();
    EXPECT_EQ(drain(*opened).back(), EngineEvent(EngineEvent::Closed()));
}

// 60 s of silence with the 15 s keep-alive is at most four 100 ms frames: one per keep-alive period.
// Shortened to 100 ms, the session may send at most one frame per 100 ms it has been open.
TEST_F(OpenAiEngineTest, SilenceGetsAtMostOneKeepalivePerPeriod) {
    FakeOpenAiServer server({});
    auto settings = settings_for(server);
    settings.keepalive_idle = 100ms;
    const auto started = Clock::now();
    auto opened = open(settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    std::this_thread::sleep_for(650ms);
    opened->audio.reset();
    drain(*opened);
    const auto open_for = Clock::now() - started;

    const auto received = server.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), nlohmann::json::parse(R"({"type":"session.close"})"));
    const auto appends = of_type(received, "session.input_audio_buffer.append");
    EXPECT_GE(appends.size(), 2u);
    EXPECT_LE(appends.size(), static_cast<std::size_t>(open_for / settings.keepalive_idle));
    for (const auto& a : appends) {
        EXPECT_EQ(base64::decode(a.value("audio", "")), std::vector<std::uint8_t>(4800, 0));
    }
}

TEST_F(OpenAiEngineTest, OneUsageAtTheFirstWholeBilledSecond) {
    FakeOpenAiServer server({});
    auto opened = open(settings_for(server));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    for (std::size_t i = 0; i < 74; ++i) {  // 1.48 s of 20 ms chunks: one whole second billed
        ASSERT_EQ(opened->audio.try_send(tone(960, i * 960)), SendResult::Sent);
    }
    ASSERT_TRUE(server.wait_for_received(75));
    opened->audio.reset();
    std::vector<EngineEvent> usage;
    for (auto& e : drain(*opened)) {
        if (e.kind() == EngineEvent::Kind::Usage) {
            usage.push_back(std::move(e));
        }
    }
    EXPECT_EQ(usage, (std::vector<EngineEvent>{EngineEvent::Usage(0, 0, 1.0, 0.034 / 60.0)}));
}

// The service stops reading and the socket backs up: frames that waited more than a second are discarded
// by the writer and reported before the next append; once the writer's queue is full every chunk is
// dropped and counted, with a notice at the 1st, 50th and 100th drop (not the 2nd or the 49th).
TEST_F(OpenAiEngineTest, CongestedAndStaleFramesAreDroppedAndReported) {
    FakeOpenAiServer::Script script;
    script.mid_session = FakeOpenAiServer::MidSession::StopReading;
    script.mid_session_after = 1;
    FakeOpenAiServer server(script);
    auto settings = settings_for(server);
    // The end message may find the writer's queue still full; the session then ends at this deadline.
    settings.close_wait = 1s;
    auto opened = open(settings);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_EQ(opened->audio.try_send(tone(960)), SendResult::Sent);
    ASSERT_TRUE(server.wait_until_stopped_reading());

    std::vector<EngineEvent> events;
    std::vector<std::uint64_t> congestion;
    std::vector<std::uint64_t> stale;
    const std::regex congestion_text("rede congestionada: ([0-9]+) frame\\(s\\) descartado\\(s\\)");
    const std::regex stale_text(
        "rede lenta: ([0-9]+) frame\\(s\\) velho\\(s\\) descartado\\(s\\) antes do envio");
    const auto collect = [&] {
        while (auto event = opened->events.try_receive()) {
            expect_no_key(*event);
            if (const auto* notice = event->get_if<EngineEvent::Notice>()) {
                std::smatch m;
                if (std::regex_match(notice->text, m, congestion_text)) {
                    congestion.push_back(std::stoull(m[1]));
                } else if (std::regex_match(notice->text, m, stale_text)) {
                    stale.push_back(std::stoull(m[1]));
                } else {
                    ADD_FAILURE() << notice->text;
                }
            }
            events.push_back(std::move(*event));
        }
    };
    // Phase 1: big chunks, one at a time (each gives a Usage or a notice), until the socket has backed up
    // so far that the writer had frames wait more than a second. Give up long after the socket's buffers
    // would be full.
    const AudioChunk big = tone(48'000);
    for (int sent = 0; sent < 3'000 && stale.empty() && congestion.empty(); ++sent) {
        const std::size_t before = events.size();
        ASSERT_EQ(opened->audio.try_send(AudioChunk(big)), SendResult::Sent);
        const auto until = Clock::now() + 5s;
        while (events.size() == before && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
            collect();
        }
        ASSERT_GT(events.size(), before) << "chunk " << sent << " gave no event";
    }
    ASSERT_FALSE(stale.empty() && congestion.empty()) << "the socket never backed up";
    // A stale notice is only given for a count that is not zero.
    for (const auto count : stale) {
        EXPECT_GT(count, 0u);
    }

    // Phase 2: 20 ms chunks as fast as they go: the writer's queue fills and every further chunk is dropped.
    const AudioChunk small = tone(960);
    for (int sent = 0; sent < 5'000 && (congestion.empty() || congestion.back() < 100); ++sent) {
        while (opened->audio.try_send(AudioChunk(small)) != SendResult::Sent) {
            collect();
            std::this_thread::sleep_for(1ms);
        }
        collect();
    }
    // Let the session take what is still in its input queue.
    std::this_thread::sleep_for(200ms);
    collect();
    ASSERT_GE(congestion.size(), 3u);
    for (std::size_t i = 0; i < congestion.size(); ++i) {
        EXPECT_EQ(congestion[i], i == 0 ? 1u : 50u * i) << "notice " << i;
    }

    server.resume_reading();
    opened->audio.reset();
    for (auto& e : drain(*opened)) {
        events.push_back(std::move(e));
    }
    EXPECT_EQ(events.back(), EngineEvent(EngineEvent::Closed()));
}

}  // namespace
}  // namespace vesk::engines::openai_test
