#include "audio/pulse/pulse_backend.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/audio_format.h"
#include "audio/audio_priority.h"
#include "audio/device_matching.h"
#include "support/own_sound_server.h"
#include "support/poll.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

// These run against the private sound server (scripts/sound-server) and skip where there is none.
namespace vesk::audio::pulse {
namespace {

using namespace std::chrono_literals;
using test::pactl;

std::vector<float> tone(std::size_t n, double hz, float amplitude, std::size_t offset = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amplitude *
               static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i + offset) / 48000.0));
    }
    return v;
}

// Amplitude of the hz component of a stretch of signal (Goertzel). Other audio on the same cable (another
// test playing into it at the same time) barely moves it.
double amplitude_at(std::span<const float> s, double hz) {
    const double w = 2.0 * M_PI * hz / 48000.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (const float x : s) {
        const double s0 = static_cast<double>(x) + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
}

class PulseBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::sound_server_unavailable()) {
            GTEST_SKIP() << *why;
        }
    }
    PulseBackend backend;
};

TEST_F(PulseBackendTest, ListsSinksAndSourcesWithoutMonitors) {
    const auto playback = backend.list_devices(DeviceKind::Playback);
    ASSERT_TRUE(playback) << playback.error().display_text();
    const auto capture = backend.list_devices(DeviceKind::Capture);
    ASSERT_TRUE(capture) << capture.error().display_text();

    const auto cable = backend.resolve(DeviceKind::Playback, "CABLE-A Input");
    ASSERT_TRUE(cable) << cable.error().display_text();
    EXPECT_EQ(cable->id, "vesk_cable_a");
    EXPECT_EQ(cable->name, "CABLE-A Input (Virtual Cable)");
    EXPECT_EQ(cable->sample_rate_hz, 48000u);
    EXPECT_EQ(cable->channels, 2u);
    EXPECT_EQ(cable->kind, DeviceKind::Playback);

    for (const auto& d : *capture) {
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
        EXPECT_EQ(d.kind, DeviceKind::Capture);
    }
    const auto out = backend.resolve(DeviceKind::Capture, "CABLE-A Output");
    ASSERT_TRUE(out);
    EXPECT_TRUE(is_other_end_of_same_cable(*cable, *out));

    const auto speakers = backend.resolve(DeviceKind::Playback, "padrão");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->name, "Test Speakers");
    EXPECT_EQ(backend.resolve(DeviceKind::Playback, "cable").error().kind, AudioError::Kind::Ambiguous);
}

TEST_F(PulseBackendTest, ToneThroughCableAArrivesAt48kHz) {
    auto capture = backend.open_capture("CABLE-A Output", {});
    ASSERT_TRUE(capture) << capture.error().display_text();
    auto playback = backend.open_playback("CABLE-A Input", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(playback) << playback.error().display_text();
    EXPECT_EQ((*playback)->device_name(), "CABLE-A Input (Virtual Cable)");

    ASSERT_TRUE((*playback)->write(tone(48000, 440.0, 0.5f)));
    std::vector<float> got;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && got.size() < 96000) {
        ASSERT_TRUE((*capture)->read(got, 100ms));
    }
    // Find where the tone starts (in 10 ms blocks), then check its pitch and level in the middle: the
    // server converted mono to the stereo cable and back without changing the rate.
    std::size_t start = 0;
    while (start + 480 <= got.size() &&
           amplitude_at(std::span<const float>(got).subspan(start, 480), 440.0) < 0.1) {
        start += 480;
    }
    ASSERT_LT(start + 24000, got.size()) << "the tone did not come through";
    // PulseAudio averages the cable's two channels into our mono recording; PipeWire adds them at 1/√2
    // each (its own downmix, +3 dB for a mono signal): what every mono recorder of a stereo source gets there.
    const double expected = test::sound_server_is_pipewire() ? 0.5 * std::sqrt(2.0) : 0.5;
    // Of the 300 ms stretches inside the tone, the one with the truest level: a loaded machine may starve
    // the playback for a moment, and a gap lowers the level of the stretch it falls in, not the rate.
    std::span<const float> middle;
    double level = 0.0;
    for (std::size_t at = start + 2400; at + 14400 <= std::min(got.size(), start + 45600); at += 2400) {
        const auto stretch = std::span<const float>(got).subspan(at, 14400);  // 300 ms, 132 periods
        if (const double a = amplitude_at(stretch, 440.0);
            middle.empty() || std::abs(a - expected) < std::abs(level - expected)) {
            middle = stretch;
            level = a;
        }
    }
    EXPECT_NEAR(level, expected, 0.03);
    // The strongest pitch near 440 Hz is 440 Hz: a rate error of 0.3 % would move it.
    double peak_hz = 0.0;
    double peak = 0.0;
    for (double hz = 420.0; hz <= 460.0; hz += 0.25) {
        if (const double a = amplitude_at(middle, hz); a > peak) {
            peak = a;
            peak_hz = hz;
        }
    }
    EXPECT_NEAR(peak_hz, 440.0, 1.25);

    const auto cs = (*capture)->stats();
    EXPECT_GT(cs.delivered_frames, 0u);
    EXPECT_EQ(cs.device_failures, 0u);
    const auto ps = (*playback)->stats();
    EXPECT_GE(ps.delivered_frames, 48000u);
    EXPECT_EQ(ps.device_failures, 0u);
}

// A cable of this test's own, so that unloading it disturbs no other test running at the same time.
class TestCable {
  public:
    explicit TestCable(std::string tag) : tag_(std::move(tag)) {}
    ~TestCable() { unload(); }

    std::string input_name() const { return "LOSS-" + tag_ + " Input (Virtual Cable)"; }
    std::string output_name() const { return "LOSS-" + tag_ + " Output (Virtual Cable)"; }

    bool load() { return load_input() && load_output(); }
    bool load_input() {
        auto a = pactl("load-module module-null-sink sink_name=" + sink() +
                       " rate=48000 channels=2 \"sink_properties=\\\"device.description='" + input_name() +
                       "'\\\"\"");
        if (a) {
            sink_module_ = std::stoi(*a);
        }
        return a.has_value();
    }
    bool load_output() {
        auto b = pactl("load-module module-remap-source source_name=" + sink() + "_out master=" + sink() +
                       ".monitor rate=48000 channels=2 \"source_properties=\\\"device.description='" +
                       output_name() + "'\\\"\"");
        if (b) {
            source_module_ = std::stoi(*b);
        }
        return b.has_value();
    }
    void unload_output() {
        if (source_module_ >= 0) {
            pactl("unload-module " + std::to_string(source_module_));
        }
        source_module_ = -1;
    }
    void unload() {
        if (source_module_ >= 0) {
            pactl("unload-module " + std::to_string(source_module_));
        }
        if (sink_module_ >= 0) {
            pactl("unload-module " + std::to_string(sink_module_));
        }
        source_module_ = sink_module_ = -1;
    }

  private:
    std::string sink() const { return "vesk_loss_" + tag_; }
    std::string tag_;
    int sink_module_ = -1;
    int source_module_ = -1;
};

// Plays a steady tone into the test cable in real time, and tells how soon it is heard at the other end.
class ToneLoop {
  public:
    ToneLoop(PlaybackStream& playback, CaptureStream& capture) : playback_(playback), capture_(capture) {
        playback_.set_policy(PlayoutPolicy::pass_through());
        writer_ = std::thread([this] {
            std::size_t offset = 0;
            auto next = std::chrono::steady_clock::now();
            while (!done_) {
                (void)playback_.write(tone(480, 440.0, 0.5f, offset));
                offset += 480;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ToneLoop() {
        done_ = true;
        writer_.join();
    }
    std::optional<std::chrono::milliseconds> heard_within(std::chrono::milliseconds limit) {
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < limit) {
            std::vector<float> got;
            if (!capture_.read(got, 50ms)) {
                return std::nullopt;
            }
            if (!got.empty() && rms(got) > 0.1f) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin);
            }
        }
        return std::nullopt;
    }

  private:
    PlaybackStream& playback_;
    CaptureStream& capture_;
    std::atomic<bool> done_{false};
    std::thread writer_;
};

TEST_F(PulseBackendTest, UnloadedCableEndCountsAFailureReadsNothingAndResumesAfterReload) {
    TestCable cable(std::to_string(::getpid()) + "_out");
    ASSERT_TRUE(cable.load());
    auto capture = backend.open_capture(cable.output_name(), {});
    ASSERT_TRUE(capture) << capture.error().display_text();
    auto playback = backend.open_playback(cable.input_name(), {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(playback) << playback.error().display_text();
    ToneLoop loop(**playback, **capture);
    ASSERT_TRUE(loop.heard_within(5s)) << "no audio through the test cable";

    cable.unload_output();
    EXPECT_TRUE(test::eventually([&] { return (*capture)->stats().device_failures == 1; }, 3s));
    // While the device is gone reads succeed with nothing.
    std::this_thread::sleep_for(100ms);
    std::vector<float> drained;
    ASSERT_TRUE((*capture)->read(drained, 0ms));
    std::vector<float> empty;
    const auto n = (*capture)->read(empty, 150ms);
    ASSERT_TRUE(n) << n.error().display_text();
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE((*capture)->last_error().empty());

    ASSERT_TRUE(cable.load_output());
    const auto resumed = loop.heard_within(2500ms);
    ASSERT_TRUE(resumed) << "audio did not resume within 2.5 s; last error: " << (*capture)->last_error();
    std::printf("audio resumed %lld ms after the cable's output came back\n",
                static_cast<long long>(resumed->count()));
    EXPECT_EQ((*capture)->stats().device_failures, 1u);
    EXPECT_EQ((*playback)->stats().device_failures, 0u);
}

// Unloading the render end takes both ends away. A freshly loaded null sink renders two seconds of
// silence ahead before any client asks for less, so the tone takes that long to come back: the streams
// themselves must have reopened well before.
TEST_F(PulseBackendTest, UnloadedCableTakesBothStreamsDownAndBothReopen) {
    TestCable cable(std::to_string(::getpid()) + "_in");
    ASSERT_TRUE(cable.load());
    auto capture = backend.open_capture(cable.output_name(), {});
    ASSERT_TRUE(capture) << capture.error().display_text();
    auto playback = backend.open_playback(cable.input_name(), {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(playback) << playback.error().display_text();
    ToneLoop loop(**playback, **capture);
    ASSERT_TRUE(loop.heard_within(5s));

    cable.unload();
    EXPECT_TRUE(test::eventually([&] { return (*capture)->stats().device_failures == 1; }, 3s));
    EXPECT_TRUE(test::eventually([&] { return (*playback)->stats().device_failures == 1; }, 3s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(cable.load());
    const auto frames = (*playback)->stats().delivered_frames;
    EXPECT_TRUE(test::eventually([&] { return (*playback)->stats().delivered_frames > frames; }, 2500ms))
        << (*playback)->last_error();
    EXPECT_TRUE(loop.heard_within(5s)) << (*capture)->last_error();
    EXPECT_EQ((*capture)->stats().device_failures, 1u);
    EXPECT_EQ((*playback)->stats().device_failures, 1u);
}

// The audio threads of the streams now open, as the kernel schedules them.
std::vector<int> audio_thread_policies() {
    std::vector<int> policies;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (test::read_text(task.path() / "comm") == "vesk-audio\n") {
            policies.push_back(sched_getscheduler(static_cast<pid_t>(std::stoi(task.path().filename()))));
        }
    }
    return policies;
}

TEST_F(PulseBackendTest, AudioThreadsAskForRealtimeAndTheLogSaysOnceWhatTheyGot) {
    const test::TempDir dir;
    set_priority_log(AppLog::open(dir / "falandro.log"));
    {
        auto capture = backend.open_capture("CABLE-A Output", {});
        ASSERT_TRUE(capture) << capture.error().display_text();
        auto playback = backend.open_playback("CABLE-A Input", {.buffer = 40ms, .fill_target = 20ms});
        ASSERT_TRUE(playback) << playback.error().display_text();

        const auto policies = audio_thread_policies();
        ASSERT_GE(policies.size(), 2u);
        rlimit rtprio{};
        const bool may = geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio.rlim_cur >= 4);
        if (may) {  // CI runs as root
            for (const int policy : policies) {
                EXPECT_EQ(policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
            }
        }
        set_priority_log(nullptr);
        const std::string log = test::read_text(dir / "falandro.log");
        std::size_t lines = 0;
        for (std::size_t at = log.find("prioridade do áudio: "); at != std::string::npos;
             at = log.find("prioridade do áudio: ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << log;
        if (may) {
            EXPECT_NE(log.find("prioridade do áudio: tempo real (SCHED_FIFO 4)"), std::string::npos) << log;
        }
    }
}

// The server takes the first write at once but a sink that was idle starts playing it up to a second
// later; the delivered fraction must not read that start as lost audio.
TEST_F(PulseBackendTest, PlaybackDeliveredFractionCountsFromWhenTheSinkPlays) {
    auto playback = backend.open_playback("CABLE-B Input", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(playback) << playback.error().display_text();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    StreamStats stats;
    while (std::chrono::steady_clock::now() < deadline) {
        stats = (*playback)->stats();
        if (stats.elapsed_seconds >= 2) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(stats.elapsed_seconds, 2u);
    const double elapsed = static_cast<double>(stats.elapsed_seconds) + stats.elapsed_nanoseconds / 1e9;
    EXPECT_GE(static_cast<double>(stats.delivered_frames) / (elapsed * 48000.0), 0.8);
}

TEST_F(PulseBackendTest, UnknownDeviceIsNotFound) {
    const auto s = backend.open_capture("nenhum-assim", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display_text(), "nenhum dispositivo de Capture corresponde a \"nenhum-assim\"");
}

TEST(PulseBackendOffline, ServerNotRunningIsAClearErrorNotAHang) {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/falandro-test/native", 1);
    PulseBackend backend;
    const auto begin = std::chrono::steady_clock::now();
    const auto devices = backend.list_devices(DeviceKind::Capture);
    const auto stream = backend.open_playback("default", {});
    const auto took = std::chrono::steady_clock::now() - begin;
    if (saved != nullptr) {
        ::setenv("PULSE_SERVER", keep.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().display_text().rfind(
                  "erro do backend de áudio: sem conexão com o servidor de som (", 0),
              0u)
        << devices.error().display_text();
    ASSERT_FALSE(stream);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace vesk::audio::pulse

namespace vesk::audio::pulse {
namespace {

using namespace std::chrono_literals;

// On a server of its own: changing the default device or restarting the server disturbs no other test.
class OwnServerTest : public test::OwnSoundServerTest {
  protected:
    PulseBackend backend;
};

template <class Pred>
bool within(Pred pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(OwnServerTest, DefaultKeywordFollowsTheServersDefault) {
    auto playback = backend.open_playback("default", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(playback) << playback.error().display_text();
    EXPECT_EQ((*playback)->device_name(), "Test Speakers");
    auto named = backend.open_playback("Test Speakers", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(named);

    ASSERT_TRUE(test::pactl("set-default-sink vesk_cable_b"));
    EXPECT_TRUE(within([&] { return (*playback)->device_name() == "CABLE-B Input (Virtual Cable)"; }, 3s))
        << (*playback)->device_name();
    EXPECT_EQ((*playback)->stats().device_failures, 1u);
    EXPECT_EQ((*playback)->last_error(), "erro do backend de áudio: o dispositivo padrão do sistema mudou");
    // A stream opened by name stays where it is.
    EXPECT_EQ((*named)->stats().device_failures, 0u);
    EXPECT_EQ((*named)->device_name(), "Test Speakers");
}

TEST_F(OwnServerTest, ServerRestartIsADeviceLossThatHeals) {
    auto capture = backend.open_capture("CABLE-A Output", {});
    ASSERT_TRUE(capture) << capture.error().display_text();
    server->stop();
    EXPECT_TRUE(within([&] { return (*capture)->stats().device_failures == 1; }, 3s));
    std::vector<float> got;
    ASSERT_TRUE((*capture)->read(got, 0ms));
    got.clear();
    const auto n = (*capture)->read(got, 200ms);
    ASSERT_TRUE(n) << n.error().display_text();
    EXPECT_EQ(*n, 0u);

    ASSERT_TRUE(server->start());
    const auto frames = (*capture)->stats().delivered_frames;
    EXPECT_TRUE(within([&] { return (*capture)->stats().delivered_frames > frames; }, 4s))
        << (*capture)->last_error();
    EXPECT_EQ((*capture)->stats().device_failures, 1u);
}

}  // namespace
}  // namespace vesk::audio::pulse
