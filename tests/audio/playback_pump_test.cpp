/*
 * Feeds the playback pump and the capture buffer by hand, mostly with made-up times, so that
 * queueing, clearing, gain, cues, taps and statistics can be checked to the sample. Playback tests
 * write into a PlaybackShared and then call pump in place of the device asking for its next block;
 * clears, policies and cues set on the shared side show their effect in that request. Capture
 * tests go the other way, with deliver putting samples in and read taking them out. The numbers
 * assume 48000 samples a second, so 480 samples are 10 ms.
 */
#include "audio/playback_pump.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk::audio {
namespace {

using namespace std::chrono_literals;

// A fixed origin makes elapsed times exact and independent of how fast the test runs.
const TimePoint t0{};

// A size of 0 asks for no output but still lets the pump take in written samples and apply a
// pending clear or policy, which some tests use to look at the queue alone.
std::vector<float> pump(PlaybackPump& p, std::size_t n, TimePoint now) {
    std::vector<float> out(n);
    p.pump(out, now);
    return out;
}

TEST(PlaybackPump, ClearStopsTheVoiceAtTheNextRequest) {
    PlaybackShared shared;
    PlaybackPump p(shared, PlayoutPolicy::pass_through());
    ASSERT_TRUE(shared.write(std::vector<float>(24000, 0.5f)));
    // Only the last sample is checked, because playback begins with a fade-in.
    EXPECT_GT(pump(p, 480, t0)[479], 0.4f);
    ASSERT_TRUE(shared.write(std::vector<float>(24000, 0.5f)));  // still in the input ring
    shared.clear();
    const auto out = pump(p, 480, t0 + 10ms);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(shared.queued_duration(), 0us);
    // What is written after the clear plays.
    ASSERT_TRUE(shared.write(std::vector<float>(2400, 0.5f)));
    EXPECT_GT(pump(p, 480, t0 + 20ms)[479], 0.4f);
}

// No pump runs between the three calls, so the clear has to take effect at its own place in the
// stream. The 4800 samples before it go and the 1440 after it stay; emptying everything at the
// next request would leave 0.
TEST(PlaybackPump, ClearKeepsWhatWasWrittenAfterIt) {
    PlaybackShared shared;
    PlaybackPump p(shared, PlayoutPolicy::pass_through());
    ASSERT_TRUE(shared.write(std::vector<float>(4800, 0.5f)));
    shared.clear();
    ASSERT_TRUE(shared.write(std::vector<float>(1440, -0.25f)));
    pump(p, 0, t0);
    EXPECT_EQ(p.playout().queued(), 1440u);
}

TEST(PlaybackPump, GainRampsOverTwentyMilliseconds) {
    PlaybackShared shared;
    PlaybackPump p(shared, PlayoutPolicy::pass_through());
    ASSERT_TRUE(shared.write(std::vector<float>(9600, 1.0f)));
    pump(p, 480, t0);  // past the fade-in
    shared.set_gain(0.0f);
    const auto out = pump(p, 1440, t0 + 10ms);
    // 20 ms are 960 samples, so the gain falls by 1/960 per sample: sample 0 has 1 - 1/960, sample
    // 479 has 1 - 480/960 = 0.5, and sample 959 reaches 0.
    EXPECT_NEAR(out[0], 1.0f - 1.0f / 960.0f, 1e-6);
    EXPECT_NEAR(out[479], 0.5f, 1e-3);
    EXPECT_NEAR(out[959], 0.0f, 1e-5);
    EXPECT_EQ(out[1439], 0.0f);
    shared.set_gain(2.0f);  // limited to 1
    const auto back = pump(p, 1440, t0 + 40ms);
    EXPECT_NEAR(back[1439], 1.0f, 1e-6);
}

TEST(PlaybackPump, TapGetsTheOutputAndANewTapReplacesTheOld) {
    PlaybackShared shared;
    PlaybackPump p(shared, PlayoutPolicy::pass_through());
    auto first = shared.take_tap();
    ASSERT_TRUE(shared.write(std::vector<float>(4800, 0.5f)));
    const auto out = pump(p, 960, t0);
    // Larger than the 960 samples played, so the count returned shows that the tap holds the
    // output and nothing more.
    std::vector<float> tapped(2000);
    ASSERT_EQ(first->read(tapped), 960u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), tapped.begin()));
    auto second = shared.take_tap();
    pump(p, 960, t0 + 20ms);
    // The first tap was emptied by the read above, so 0 here means that the later block went to
    // the second tap alone.
    EXPECT_EQ(first->available(), 0u);
    EXPECT_EQ(second->available(), 960u);
}

TEST(PlaybackPump, PendingPolicyIsAppliedAndPublished) {
    PlaybackShared shared;
    PlaybackPump p(shared);
    ASSERT_TRUE(shared.write(std::vector<float>(48000, 0.1f)));
    pump(p, 0, t0);
    EXPECT_EQ(shared.published_queue.load(), 48000u);
    EXPECT_EQ(shared.queued_duration(), 1s);
    shared.set_policy(PlayoutPolicy::pass_through());
    pump(p, 0, t0 + 10ms);
    // The new policy cuts the queue at the next request even though no output is asked for: 48000
    // - 42600 trimmed = 5400 left.
    EXPECT_EQ(shared.published_queue.load(), 5400u);
    EXPECT_EQ(shared.stats(t0).trimmed_samples, 42600u);
}

TEST(PlaybackPump, WriterOutrunningTheRingLosesTheExcess) {
    PlaybackShared shared;
    // The write reports success although 4000 of the 100000 samples don't fit. The loss shows only
    // in the overrun counter, which counts the write once and not each sample.
    ASSERT_TRUE(shared.write(std::vector<float>(100000, 0.1f)));
    EXPECT_EQ(shared.input.size(), 96000u);
    EXPECT_EQ(shared.overruns.load(), 1u);
    shared.closed = true;
    EXPECT_EQ(shared.write(std::vector<float>(1, 0.1f)).error(), AudioError::stream_closed());
}

TEST(PlaybackPump, StatsStartAtTheFirstDeviceWrite) {
    PlaybackShared shared;
    PlaybackPump p(shared);
    // Nothing has been pumped yet, so the elapsed time stays 0 however late the stats are asked
    // for.
    EXPECT_EQ(shared.stats(t0 + 5s).elapsed_seconds, 0u);
    pump(p, 480, t0 + 1s);
    const auto s = shared.stats(t0 + 3500ms);
    // No voice was written, so the silence handed to the device counts as delivered. The time runs
    // from 1 s to 3.5 s and is split into 2 whole seconds and 500,000,000 ns.
    EXPECT_EQ(s.delivered_frames, 480u);
    EXPECT_EQ(s.elapsed_seconds, 2u);
    EXPECT_EQ(s.elapsed_nanoseconds, 500'000'000u);
}

// A sound server may take the prefill long before its sink starts playing; that wait is not lost audio.
// Only the first start counts: the server also reports a start after each underflow.
TEST(PlaybackPump, StatsCountFromTheDevicesFirstStartWhenItReportsOne) {
    PlaybackShared shared;
    PlaybackPump p(shared);
    pump(p, 960, t0);  // the prefill
    shared.mark_device_started(t0 + 900ms);
    pump(p, 48000, t0 + 1900ms);
    shared.mark_device_started(t0 + 2500ms);  // after an underflow
    // 1900 ms less the first start at 900 ms gives exactly 1 s. Counting from the first pump would
    // give 1.9 s, and the later start must not move the origin.
    const auto s = shared.stats(t0 + 1900ms);
    EXPECT_EQ(s.elapsed_seconds, 1u);
    EXPECT_EQ(s.elapsed_nanoseconds, 0u);
}

// An underrun the listener hears in the middle of speech reaches the published figures, whether the queue
// ran dry or the device went without audio because this thread came late.
TEST(PlaybackPump, UnderrunsInsideSpeechArePublished) {
    struct Case {
        const char* what;
        float level;
        std::chrono::microseconds device_gap;
        std::uint64_t expected;
    };
    // A gap of 100 ms is 4800 samples. The same gap over silence counts as 0, since no speech was
    // interrupted.
    for (const Case c :
         {Case{"speech, device starved 100 ms", 0.1f, 100ms, 4800},
          Case{"silence, device starved 100 ms", 0.0f, 100ms, 0}, Case{"speech, no gap", 0.1f, 0us, 0}}) {
        PlaybackShared shared;
        PlaybackPump p(shared);
        ASSERT_TRUE(shared.write(std::vector<float>(9600, c.level)));
        pump(p, 960, t0);
        pump(p, 960, t0 + 20ms);  // playing, half a second still queued
        p.device_starved(c.device_gap);
        EXPECT_EQ(shared.stats(t0 + 1s).underrun_in_speech_samples, c.expected) << c.what;
    }
}

// A cue plays from the next request on, whole and exact, over whatever the queue plays (after its gain).
struct CueCase {
    const char* name;
    PlayoutPolicy policy;
    std::size_t voice_samples;  // 0.1 written before the cue
    float gain;
    std::size_t cue_samples;
};

class PlaybackCueTest : public testing::TestWithParam<CueCase> {};

TEST_P(PlaybackCueTest, MixedWholeFromTheNextRequest) {
    const auto& c = GetParam();
    PlaybackShared shared;
    PlaybackPump p(shared, c.policy);
    auto tap = shared.take_tap();
    if (c.voice_samples > 0) {
        ASSERT_TRUE(shared.write(std::vector<float>(c.voice_samples, 0.1f)));
    }
    shared.set_gain(c.gain);
    TimePoint now = t0;
    // Ten requests of 480 samples make 100 ms, so the level has settled at 0.1 times the gain
    // before the cue begins.
    for (int i = 0; i < 10; ++i, now += 10ms) {  // past the prebuffer, the fade-in and the gain ramp
        pump(p, 480, now);
    }
    std::vector<float> cue(c.cue_samples);
    for (std::size_t i = 0; i < cue.size(); ++i) {
        // The values rise along the cue, so a block of 480 that was skipped or repeated would be
        // off by about 0.0005, far above the tolerance.
        cue[i] = 0.01f + static_cast<float>(i) * 1e-6f;
    }
    ASSERT_TRUE(shared.play_cue(cue));
    std::vector<float> heard;
    // The cue lengths in the table are multiples of 480 (10 or 26 requests), so the loop stops
    // exactly at the end of the cue. The last check needs this, as it expects plain voice in the
    // very next sample.
    while (heard.size() < cue.size()) {
        const auto out = pump(p, 480, now);
        heard.insert(heard.end(), out.begin(), out.end());
        now += 10ms;
    }
    // The gain applies to the voice only. In the row with 0.125 the voice is at 0.0125 while the
    // cue must arrive at full level.
    const float voice = c.voice_samples > 0 ? 0.1f * c.gain : 0.0f;
    for (std::size_t i = 0; i < cue.size(); ++i) {
        ASSERT_NEAR(heard[i] - voice, cue[i], 1e-6f) << "sample " << i;
    }
    // The tap carries the cue as heard (the canceller's reference).
    std::vector<float> tapped(48'000);
    // Shrinks the buffer to what was read, so that back() is the last sample played and not unused
    // space.
    tapped.resize(tap->read(tapped));
    ASSERT_GE(tapped.size(), heard.size());
    EXPECT_EQ(tapped.back(), heard.back());
    // Then it is over.
    EXPECT_NEAR(pump(p, 480, now)[0], voice, 1e-6f);
}

// The cue of 12480 samples is longer than the 5400 that the pass-through policy keeps queued, so
// it must not be trimmed like voice. The rows with 96000 voice samples still have a long queue
// when the cue starts, and the cue may not wait behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackCueTest,
    testing::Values(CueCase{"OverSilence", PlayoutPolicy::translating(), 0, 1.0f, 4'800},
                    CueCase{"LongerThanThePassThroughQueue", PlayoutPolicy::pass_through(), 0, 1.0f, 12'480},
                    CueCase{"AheadOfQueuedTranslation", PlayoutPolicy::translating(), 96'000, 1.0f, 4'800},
                    CueCase{"NotLoweredByTheGain", PlayoutPolicy::translating(), 96'000, 0.125f, 4'800}),
    vesk::test::name_field);

TEST(PlaybackPump, ANewCueReplacesTheRestOfTheOldAndAnEmptyOneStopsIt) {
    PlaybackShared shared;
    PlaybackPump p(shared, PlayoutPolicy::pass_through());
    ASSERT_TRUE(shared.play_cue(std::vector<float>(4'800, 0.2f)));
    EXPECT_NEAR(pump(p, 480, t0)[479], 0.2f, 1e-6f);
    // The first cue has 4320 samples left at this point. The new one fills the next request
    // exactly, so silence in the request after it shows that the remainder was dropped and not
    // just postponed.
    ASSERT_TRUE(shared.play_cue(std::vector<float>(960, -0.3f)));
    const auto next = pump(p, 960, t0 + 10ms);
    EXPECT_NEAR(next[0], -0.3f, 1e-6f);
    EXPECT_NEAR(next[959], -0.3f, 1e-6f);
    EXPECT_EQ(pump(p, 480, t0 + 30ms)[0], 0.0f);  // nothing of the first one comes back
    ASSERT_TRUE(shared.play_cue(std::vector<float>(4'800, 0.2f)));
    pump(p, 480, t0 + 40ms);
    ASSERT_TRUE(shared.play_cue({}));
    EXPECT_EQ(pump(p, 480, t0 + 50ms)[0], 0.0f);
    shared.closed = true;
    EXPECT_EQ(shared.play_cue(std::vector<float>(1, 0.1f)).error(), AudioError::stream_closed());
}

TEST(CaptureRead, BacklogAboveOneSecondIsTrimmed) {
    CaptureShared shared;
    shared.deliver(std::vector<float>(60000, 0.1f), false, t0);
    std::vector<float> dest = {7.0f};
    const auto got = shared.read(dest, 0ms);
    ASSERT_TRUE(got);
    // Of the 60000 samples waiting, one read hands over a single second, and the trim counts as
    // one overrun. The size of 48001 is the 7.0 already there plus those 48000.
    EXPECT_EQ(*got, 48000u);
    EXPECT_EQ(dest.size(), 48001u);
    EXPECT_EQ(dest[0], 7.0f);  // appended, not replaced
    EXPECT_EQ(shared.overruns.load(), 1u);
}

TEST(CaptureRead, OverrunsCountDiscontinuitiesAndAFullRing) {
    CaptureShared shared;
    shared.deliver(std::vector<float>(480, 0.1f), true, t0);
    // The first overrun comes from the discontinuity flag, the second from this block not fitting
    // beside the 480 still waiting. Delivered frames count both blocks in full: 480 + 96000.
    shared.deliver(std::vector<float>(96000, 0.1f), false, t0);
    EXPECT_EQ(shared.overruns.load(), 2u);
    EXPECT_EQ(shared.delivered_frames.load(), 96480u);
}

TEST(CaptureRead, TimesOutWithZeroThenWakesOnData) {
    CaptureShared shared;
    std::vector<float> dest;
    // A timeout is a normal result of 0 samples, not an error.
    EXPECT_EQ(shared.read(dest, 20ms).value(), 0u);
    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        shared.deliver(std::vector<float>(480, 0.1f), false, Clock::now());
    });
    const auto got = shared.read(dest, 5s);
    // Joined before the result is examined: value() throws on an error, and destroying a thread
    // that is still joinable would end the whole program.
    producer.join();
    EXPECT_EQ(got.value(), 480u);
}

TEST(CaptureRead, ClosedStreamDrainsThenReportsClosed) {
    CaptureShared shared;
    shared.deliver(std::vector<float>(480, 0.1f), false, t0);
    shared.closed = true;
    std::vector<float> dest;
    // Closing doesn't discard what was delivered before. The error appears only once the buffer is
    // empty, so a reader gets the last samples first.
    EXPECT_EQ(shared.read(dest, 0ms).value(), 480u);
    EXPECT_EQ(shared.read(dest, 1s).error(), AudioError::stream_closed());
}

}  // namespace
}  // namespace vesk::audio
