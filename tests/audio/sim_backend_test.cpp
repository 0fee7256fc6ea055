/*
 * Tests the simulated backend on a clock moved by hand: a test opens a stream, feeds or writes
 * samples, advances the time and then looks at what arrived. Nothing happens between two advances,
 * so frame counts and retry times are exact. At 48000 Hz, 1 ms is 48 frames, and streams carry one
 * sample per frame though the devices have two channels. Lost devices and default changes show up
 * at the next advance, count as one failure and are followed by timed attempts to reopen. The last
 * test lets the clock run in real time instead.
 */
#include "audio/sim/sim_backend.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/platform_words.h"

namespace vesk::audio::sim {
namespace {

using namespace std::chrono_literals;

DeviceInfo dev(std::string id, std::string name, DeviceKind kind, bool is_default = false,
               std::uint32_t rate = 48000) {
    return DeviceInfo{.id = std::move(id),
                      .name = std::move(name),
                      .sample_rate_hz = rate,
                      .channels = 2,
                      .kind = kind,
                      .is_default = is_default};
}

class SimBackendTest : public ::testing::Test {
  protected:
    // The names matter to the lookups below: "M" fits both microphones and is ambiguous, while
    // "cable", "interno" and "Headset" each fit one device. Each kind has one default.
    void SetUp() override {
        sim.add_device(dev("mic", "Microfone interno", DeviceKind::Capture, true));
        sim.add_device(dev("headset-mic", "Headset Mic", DeviceKind::Capture));
        sim.add_device(dev("cable_a", "CABLE-A Input (Virtual Cable)", DeviceKind::Playback));
        sim.add_device(dev("speakers", "Speakers", DeviceKind::Playback, true));
    }

    // A zero timeout takes what is already there, as waiting would not move the manual clock. An
    // error makes value() throw, which fails the test.
    std::size_t read_now(CaptureStream& s, std::vector<float>& dest) { return s.read(dest, 0ms).value(); }

    SimBackend sim;
};

TEST_F(SimBackendTest, ListsDevicesOfOneKindInOrder) {
    const auto capture = sim.list_devices(DeviceKind::Capture);
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->size(), 2u);
    EXPECT_EQ((*capture)[0].id, "mic");
    EXPECT_TRUE((*capture)[0].is_default);
    // The failure is set for one kind, so listing playback devices below still works.
    sim.fail_listing(DeviceKind::Capture, "sem servidor");
    EXPECT_EQ(sim.list_devices(DeviceKind::Capture).error().display_text(),
              "erro do backend de áudio: sem servidor");
    EXPECT_TRUE(sim.list_devices(DeviceKind::Playback));
}

TEST_F(SimBackendTest, OpenFailuresAreTheMatchingErrors) {
    EXPECT_EQ(sim.open_capture("nada", {}).error(), AudioError::not_found(DeviceKind::Capture, "nada"));
    EXPECT_EQ(sim.open_capture("M", {}).error().kind, AudioError::Kind::Ambiguous);
    // Set by device id, though the open that hits it looks the device up by part of its name.
    sim.fail_next_open("cable_a", "dispositivo ocupado");
    EXPECT_EQ(sim.open_playback("CABLE-A", {}).error(), AudioError::backend("dispositivo ocupado"));
    // None of the failed opens may leave a stream registered.
    EXPECT_EQ(sim.open_streams(), 0u);
    EXPECT_TRUE(sim.open_playback("CABLE-A", {}));  // only the next open failed
}

TEST_F(SimBackendTest, CaptureDeliversWhatTheDeviceHeard) {
    auto s = sim.open_capture("interno", {}).value();
    EXPECT_EQ(s->device_name(), "Microfone interno");
    // 720 samples are 15 ms, so the 20 ms read below gets 960 frames, of which the last 240 are
    // silence.
    sim.feed("mic", std::vector<float>(720, 0.5f));
    sim.advance(20ms);
    std::vector<float> got;
    ASSERT_EQ(read_now(*s, got), 960u);
    EXPECT_EQ(got[719], 0.5f);
    EXPECT_EQ(got[720], 0.0f);  // silence after the fed audio
    EXPECT_EQ(s->stats().delivered_frames, 960u);
    EXPECT_EQ(s->stats().elapsed_seconds, 0u);
    EXPECT_EQ(s->stats().elapsed_nanoseconds, 10'000'000u);  // since the first packet, 10 ms earlier
}

TEST_F(SimBackendTest, PlaybackReachesTheDeviceThroughThePlayout) {
    auto s = sim.open_playback("CABLE-A", {}).value();
    s->set_policy(PlayoutPolicy::pass_through());
    // 4800 samples last 100 ms of the 200 ms advanced. Sample 1000 (about 21 ms) lies past the
    // fade-in, and sample 9000 (187.5 ms) lies after the end of the audio.
    ASSERT_TRUE(s->write(std::vector<float>(4800, 0.5f)));
    sim.advance(200ms);
    const auto out = sim.take_output("cable_a");
    ASSERT_EQ(out.size(), 9600u);
    EXPECT_EQ(out[0], 0.0f);  // fade-in starts at zero
    EXPECT_EQ(out[1000], 0.5f);
    EXPECT_EQ(out[9000], 0.0f);  // ran dry
    EXPECT_EQ(s->stats().delivered_frames, 9600u);
}

TEST_F(SimBackendTest, LostDeviceCountsAFailureReadsZeroAndReopensByName) {
    auto s = sim.open_capture("Headset", {}).value();
    sim.advance(10ms);
    sim.remove_device("headset-mic");
    sim.advance(10ms);
    EXPECT_EQ(s->stats().device_failures, 1u);
    std::vector<float> got;
    // Takes out the audio from before the loss, so that the zero below speaks for the gap alone.
    read_now(*s, got);
    got.clear();
    // The loss came at t = 20 ms, so this advance to 520 ms covers the attempt at 220 ms, whose
    // lookup error becomes the last error. The next attempt is due at 620 ms.
    sim.advance(500ms);
    EXPECT_EQ(read_now(*s, got), 0u);  // no error while it is gone
    EXPECT_EQ(s->last_error(), "nenhum dispositivo de Capture corresponde a \"Headset\"");
    // It comes back under another id; the next attempt finds it by name.
    sim.add_device(dev("headset-mic-2", "Headset Mic", DeviceKind::Capture));
    // One second of audio, longer than the 300 ms advanced next, so some is left whenever the
    // reopen comes.
    sim.feed("headset-mic-2", std::vector<float>(48000, 0.25f));
    sim.advance(300ms);
    EXPECT_GT(read_now(*s, got), 0u);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float x) { return x == 0.25f; }));
    // Failed attempts to reopen do not add to the count.
    EXPECT_EQ(s->stats().device_failures, 1u);
}

TEST_F(SimBackendTest, BackOffDoublesWhileTheDeviceStaysAway) {
    auto s = sim.open_capture("Headset", {}).value();
    sim.remove_device("headset-mic");
    sim.advance(10ms);    // failure at t=10 ms: retries at +200, then +400 (t=610), then +800 (t=1410)
    sim.advance(1300ms);  // t = 1310 ms
    sim.add_device(dev("headset-mic", "Headset Mic", DeviceKind::Capture));
    sim.feed("headset-mic", std::vector<float>(96000, 0.25f));
    std::vector<float> got;
    // The device has been back since 1310 ms, but its return does not shorten the wait in
    // progress.
    sim.advance(90ms);  // t = 1400 ms: not yet
    EXPECT_EQ(read_now(*s, got), 0u);
    sim.advance(20ms);  // t = 1420 ms: the 1410 ms attempt opened
    EXPECT_GT(read_now(*s, got), 0u);
}

TEST_F(SimBackendTest, DefaultKeywordFollowsTheDefaultDevice) {
    auto s = sim.open_playback("padrão", {}).value();
    EXPECT_EQ(s->device_name(), "Speakers");
    sim.advance(10ms);
    // The stream was opened by the keyword, so a new default counts as a loss of its device, and
    // it reopens on the new one after the first 200 ms wait.
    sim.set_default("cable_a");
    sim.advance(10ms);
    EXPECT_EQ(s->last_error(), std::string("erro do backend de áudio: o dispositivo padrão ") +
                                   platform_words::kSystemOf + " mudou");
    EXPECT_EQ(s->stats().device_failures, 1u);
    sim.advance(300ms);
    EXPECT_EQ(s->device_name(), "CABLE-A Input (Virtual Cable)");
    s->set_policy(PlayoutPolicy::pass_through());
    ASSERT_TRUE(s->write(std::vector<float>(4800, 0.5f)));
    // Throws away what the cable has played so far, so the next take covers just the 100 ms after
    // the write.
    sim.take_output("cable_a");
    sim.advance(100ms);
    const auto out = sim.take_output("cable_a");
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float x) { return x == 0.5f; }));
}

TEST_F(SimBackendTest, NamedStreamIgnoresDefaultChanges) {
    // This device is the default too, but opening it by name must not tie the stream to that role.
    auto s = sim.open_playback("Speakers", {}).value();
    sim.set_default("cable_a");
    sim.advance(100ms);
    EXPECT_EQ(s->stats().device_failures, 0u);
}

TEST_F(SimBackendTest, DroppedStreamIsGone) {
    {
        auto a = sim.open_capture("M", {});
        auto b = sim.open_playback("cable", {}).value();
        EXPECT_EQ(sim.open_streams(), 1u);  // "M" is ambiguous, so only b opened
    }
    EXPECT_EQ(sim.open_streams(), 0u);
    // Time must be able to move on after the streams are destroyed, without the simulator reaching
    // for them.
    sim.advance(100ms);
}

TEST_F(SimBackendTest, RealtimeClockDrivesBlockingReads) {
    auto s = sim.open_capture("interno", {}).value();
    // The read below blocks this thread, so the clock has to be moved by something else.
    sim.run_realtime();
    std::vector<float> got;
    const auto n = s->read(got, 2s);
    // Comes before the asserts, since a failed one leaves the test at once.
    sim.stop_realtime();
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
}

}  // namespace
}  // namespace vesk::audio::sim
