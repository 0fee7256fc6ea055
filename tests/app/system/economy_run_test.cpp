// Economy mode end to end on the private sound server (scripts/sound-server), against the fake OpenAI
// service: the microphone hears eight seconds of music at speech level, then a spoken sentence. The neural
// detector lets through only the first moments of the music (while it makes up its mind) and all of the
// speech; by level alone, all of the music would have gone out.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/audio_backend.h"
#include "common/base64.h"
#include "common/env.h"
#include "support/fake_openai_server.h"
#include "support/paced_feed.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/room_audio.h"
#include "support/server_streams.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMusicSamples = 8 * 48'000;

// Seconds of audio the service was sent (24 kHz, 16-bit) in the appends received so far.
double appended_seconds(const test::FakeOpenAiServer& service) {
    std::size_t bytes = 0;
    for (const auto& frame : service.received()) {
        if (frame.is_object() && frame.value("type", "") == "session.input_audio_buffer.append") {
            bytes += base64::decode(frame.value("audio", "")).value_or(std::vector<std::uint8_t>{}).size();
        }
    }
    return static_cast<double>(bytes) / 2.0 / 24'000.0;
}

float music(std::size_t n) {  // C, Am, F, G, half a second each, notes with three harmonics
    static constexpr double chords[4][3] = {
        {261.63, 329.63, 392.0}, {220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {196.0, 246.94, 293.66}};
    const double t = static_cast<double>(n) / 48'000.0;
    double sum = 0.0;
    for (const double f : chords[(n / 24'000) % 4]) {
        for (int h = 1; h <= 3; ++h) {
            sum += 0.03 / h * std::sin(2.0 * std::numbers::pi * f * h * t);
        }
    }
    return static_cast<float>(sum);
}

TEST(EconomyRunTest, MusicStaysHomeSpeechGoesOut) {
    if (!env::get("PULSE_SERVER")) {
        GTEST_SKIP() << "needs the private sound server (scripts/sound-server start; eval its env)";
    }
    auto voice = test::room::speak("Bom dia a todos, vamos começar a reunião de hoje.", "pt-br");
    ASSERT_FALSE(voice.empty()) << "espeak-ng did not speak";
    // From its first sound to its last.
    const auto loud = [](float x) { return std::fabs(x) >= 0.01f; };
    voice.erase(std::find_if(voice.rbegin(), voice.rend(), loud).base(), voice.end());
    voice.erase(voice.begin(), std::find_if(voice.begin(), voice.end(), loud));
    ASSERT_FALSE(voice.empty());
    const double voice_s = static_cast<double>(voice.size()) / 48'000.0;

    test::TempDir dir;
    // No translation comes back: the gate would keep sending while translated voice is still arriving.
    test::FakeOpenAiServer::Script script;
    script.echo_audio = false;
    test::FakeOpenAiServer service(script);
    auto o = test::program_options(dir.path(), 180s);
    o.env["OPENAI_API_KEY"] = "sk-teste";
    o.env["VESK_OPENAI_BASE"] = service.origin();
    const auto config = dir / "config.toml";
    test::write_text(config,
                     "engine = \"openai\"\ncues = false\necho_guard = \"off\"\ndirections = \"speak\"\n"
                     "start_translating = true\neconomy = true\nneural_vad = true\n");
    test::ChildProcess child(FALANDRO_EXE, {"--config", config.string()}, o);
    const auto log = [&] { return test::read_text(dir / "falandro.log"); };

    auto backend = audio::make_system_backend();
    auto mouth = backend->open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(mouth.has_value());
    (*mouth)->set_policy(audio::PlayoutPolicy::pass_through());
    const auto pid = static_cast<std::uint32_t>(child.pid());
    ASSERT_TRUE(test::wait_for_streams(
        [&](const std::vector<test::ServerStream>& all) { return test::has_stream(all, pid, false, "vesk_microphone"); },
        30s))
        << log();
    ASSERT_TRUE(
        test::eventually([&] { return log().find("[saída] motor pronto") != std::string::npos; }, 30s, 50ms))
        << log();
    const double before = appended_seconds(service);

    test::PacedFeed feed(**mouth, [&voice](std::span<float> block, std::size_t at) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            const auto n = at + i;
            block[i] = n < kMusicSamples                  ? music(n)
                       : n - kMusicSamples < voice.size() ? 0.5f * voice[n - kMusicSamples]
                                                          : 0.0f;
        }
    });
    double after_music = -1.0;
    const std::size_t end = kMusicSamples + voice.size() + 3 * 48'000;
    while (feed.position() < end) {
        feed.feed();
        if (after_music < 0.0 && feed.position() >= kMusicSamples) {
            after_music = appended_seconds(service);
        }
        std::this_thread::sleep_for(10ms);
    }
    const double total = appended_seconds(service);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait().exit_code, 0) << log();

    // The music: at most its first 400 ms as a pending loud sound, and a little to spare for the stream.
    EXPECT_LT(after_music - before, 1.0) << log();
    // The sentence, with its pre-roll, hangover and tail: at least its own length (about 1 s more).
    EXPECT_GE(total - after_music, voice_s)
        << "sent " << total - after_music << " s of a " << voice_s << " s sentence\n"
        << log();
}

}  // namespace
}  // namespace vesk::app
