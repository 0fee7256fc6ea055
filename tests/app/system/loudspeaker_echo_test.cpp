// A user on loudspeakers, on a sound server of the test's own: what the translator plays on the headphones
// output comes back into the test microphone through a loopback, as a room carries it. In a conversation
// with the echo engine on both sides, the canceller learns that echo while the other side talks, says so,
// and from then on the other side's voice reaching the outbound engine is far below its level in the
// microphone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <span>
#include <thread>

#include "audio/audio_backend.h"
#include "support/own_sound_server.h"
#include "support/paced_feed.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/room_audio.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double rms(std::span<const float> s) {
    double sum = 0.0;
    for (const float v : s) {
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class LoudspeakerEchoTest : public test::OwnSoundServerTest {
  protected:
    void SetUp() override {
        OwnSoundServerTest::SetUp();
        if (set_up_stopped()) {
            return;
        }
        ASSERT_TRUE(test::pactl(
            "load-module module-loopback source=vesk_speakers.monitor sink=vesk_mic_feed latency_msec=30 "
            "source_dont_move=true sink_dont_move=true"));
        // The room is quieter than the loudspeaker.
        ASSERT_TRUE(test::pactl("set-sink-volume vesk_mic_feed 60%"));
    }
    void TearDown() override {
        if (run) {
            run->signal(SIGTERM);
            run->wait();
        }
        server.reset();
    }

    std::string log() const { return test::read_text(dir / "falandro.log"); }

    std::unique_ptr<test::ChildProcess> run;
    test::TempDir dir;
};

TEST_F(LoudspeakerEchoTest, OnceTheCancellerIsReadyTheOtherSideNoLongerReachesTheOutboundEngine) {
    const auto far_end =
        test::room::speech({"Bom dia, obrigado por entrarem na chamada de hoje.",
                            "Vamos falar do cronograma e dos próximos passos do projeto.",
                            "Se alguém tiver dúvidas, pode me interromper a qualquer momento."},
                           0.1f, "pt-br", 50);
    if (far_end.empty()) {
        GTEST_SKIP() << "espeak-ng is needed";
    }
    test::write_text(dir / "config.toml",
                     "engine = \"echo\"\ncues = false\neconomy = false\ndirections = \"both\"\n"
                     "headphones = \"Test Speakers\"\necho_guard = \"auto\"\nstart_translating = true\n");
    run = std::make_unique<test::ChildProcess>(
        FALANDRO_EXE, std::vector<std::string>{"--config", (dir / "config.toml").string()},
        test::program_options(dir.path(), 150s));
    ASSERT_TRUE(test::eventually(
        [&] {
            return log().find("[entrada] motor pronto") != std::string::npos &&
                   log().find("[saída] motor pronto") != std::string::npos;
        },
        60s, 100ms))
        << log();
    ASSERT_NE(log().find("cancelamento de eco LIGADO"), std::string::npos) << log();

    auto backend = audio::make_system_backend();
    auto other_side = backend->open_playback("CABLE-B Input", {.buffer = 40ms, .fill_target = 20ms});
    auto microphone = backend->open_capture("Test Microphone", {.buffer = 40ms, .fill_target = 20ms});
    auto outbound = backend->open_capture("CABLE-A Output", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(other_side && microphone && outbound);
    (*other_side)->set_policy(audio::PlayoutPolicy::pass_through());

    // The other side talks on, in real time, until the canceller is ready and for 6 s after.
    std::vector<float> heard_mic;
    std::vector<float> heard_out;
    std::optional<Clock::time_point> ready_at;
    std::size_t ready_mic = 0;
    std::size_t ready_out = 0;
    test::PacedFeed talk(**other_side, [&](std::span<float> block, std::size_t at) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = far_end[(at + i) % far_end.size()];
        }
    });
    const auto started = Clock::now();
    while (Clock::now() - started < 90s && !(ready_at && Clock::now() - *ready_at > 6s)) {
        talk.feed();
        std::this_thread::sleep_for(10ms);
        (void)(*microphone)->read(heard_mic, 0ms);
        (void)(*outbound)->read(heard_out, 0ms);
        if (!ready_at && log().find("cancelamento de eco pronto (ERLE ") != std::string::npos) {
            ready_at = Clock::now();
            ready_mic = heard_mic.size();
            ready_out = heard_out.size();
        }
    }
    ASSERT_TRUE(ready_at) << "the canceller never said it was ready\n" << log();
    EXPECT_NE(log().find("fala dupla liberada"), std::string::npos);

    // From 1 s after the notice (the echo engine holds what it gets for half a second) to the end.
    const std::size_t skip = 48'000;
    ASSERT_GT(heard_mic.size(), ready_mic + skip + 4 * 48'000);
    ASSERT_GT(heard_out.size(), ready_out + skip + 4 * 48'000);
    const double in_microphone = rms(std::span(heard_mic).subspan(ready_mic + skip));
    const double to_engine = rms(std::span(heard_out).subspan(ready_out + skip));
    ASSERT_GT(in_microphone, 0.005) << "the loopback carried no echo into the microphone";
    const double drop_db = 20.0 * std::log10(in_microphone / std::max(to_engine, 1e-9));
    EXPECT_GE(drop_db, 20.0) << "microphone " << in_microphone << ", reaching the engine " << to_engine;
    RecordProperty("echo_drop_db", static_cast<int>(drop_db));
}

}  // namespace
}  // namespace vesk::app
