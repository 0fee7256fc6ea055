// The translated voice starves on its way out: the program is held still for a moment in the middle of
// speech, as a busy machine holds it, while the sound server keeps playing. The session's metrics must count
// the gap the listener heard in "picotes na fala", on a sound server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <regex>
#include <span>
#include <thread>

#include "audio/audio_backend.h"
#include "audio/audio_format.h"
#include "support/own_sound_server.h"
#include "support/paced_feed.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A steady voiced tone.
void tone(std::span<float> block, std::size_t at) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = static_cast<double>(at + i) / 48'000.0;
        block[i] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
}

class PlaybackUnderrunTest : public test::OwnSoundServerTest {
  protected:
    void TearDown() override {
        if (run) {
            run->signal(SIGCONT);
            run->signal(SIGTERM);
            run->wait();
        }
        server.reset();
    }

    std::string log() const { return test::read_text(dir / "falandro.log"); }

    std::unique_ptr<test::ChildProcess> run;
    test::TempDir dir;
};

TEST_F(PlaybackUnderrunTest, AStallInTheMiddleOfSpeechIsCountedInTheSessionMetrics) {
    test::write_text(dir / "config.toml",
                     "engine = \"echo\"\ncues = false\neconomy = false\necho_guard = \"off\"\n"
                     "start_translating = true\n");
    run = std::make_unique<test::ChildProcess>(
        FALANDRO_EXE, std::vector<std::string>{"--config", (dir / "config.toml").string()},
        test::program_options(dir.path(), 120s));
    ASSERT_TRUE(
        test::eventually([&] { return log().find("[saída] motor pronto") != std::string::npos; }, 60s, 100ms))
        << log();

    auto backend = audio::make_system_backend();
    auto microphone = backend->open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
    auto outbound = backend->open_capture("CABLE-A Output", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(microphone && outbound);
    (*microphone)->set_policy(audio::PlayoutPolicy::pass_through());

    // The user talks on, in real time; once the echoed voice has played steadily for a second the program
    // is stopped for half a second, then talks on for two more.
    constexpr auto kStall = 500ms;
    test::PacedFeed voice(**microphone, tone);
    std::vector<float> heard;
    std::optional<Clock::time_point> voice_since;
    std::optional<Clock::time_point> resumed_at;
    const auto started = Clock::now();
    while (Clock::now() - started < 60s && !(resumed_at && Clock::now() - *resumed_at > 2s)) {
        voice.feed();
        std::this_thread::sleep_for(10ms);
        (void)(*outbound)->read(heard, 0ms);
        // Only a stall in the middle of the voice is a gap in speech, so the voice must still be playing.
        if (heard.size() < 4'800 || audio::rms(std::span(heard).last(4'800)) <= 0.05f) {
            voice_since.reset();
        } else if (!voice_since) {
            voice_since = Clock::now();
        }
        if (voice_since && !resumed_at && Clock::now() - *voice_since > 1s) {
            run->signal(SIGSTOP);
            const auto stalled = Clock::now();
            // The microphone goes on meanwhile, as a person would.
            while (Clock::now() - stalled < kStall) {
                voice.feed();
                std::this_thread::sleep_for(10ms);
            }
            run->signal(SIGCONT);
            resumed_at = Clock::now();
        }
    }
    ASSERT_TRUE(resumed_at) << "the echoed voice never played steadily on CABLE-A\n" << log();

    run->signal(SIGTERM);
    run->wait();
    run.reset();
    const std::string text = log();
    std::smatch m;
    const std::regex session(R"(\[saída\] métricas da sessão: .*picotes na fala (\d+) ms)");
    ASSERT_TRUE(std::regex_search(text, m, session)) << text;
    const int picotes_ms = std::stoi(m[1].str());
    // The server holds some of our audio when the program stops (the playback fill target and its own
    // buffer), so the listener hears less than the whole stall, but most of it.
    EXPECT_GE(picotes_ms, 250) << text;
    EXPECT_LE(picotes_ms, 2'000) << text;
    RecordProperty("picotes_ms", picotes_ms);
}

}  // namespace
}  // namespace vesk::app
