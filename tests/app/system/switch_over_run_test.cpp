// A Gemini switch-over end to end on the private sound server (scripts/sound-server), against the fake
// service: it announces goAway three seconds into the first utterance, and the old connection goes on
// answering behind the speaker for a while after its input ended (as the real service finishes what it
// was translating). The voice of every utterance reaches the call, and the ones after the switch-over come
// back about as soon as the first one did: the new connection's replies are held only until the old one
// has said all it will, and the held backlog does not stay as latency.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_backend.h"
#include "audio/audio_format.h"
#include "common/env.h"
#include "support/fake_gemini_server.h"
#include "support/paced_feed.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/room_audio.h"
#include "support/server_streams.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSecond = 48'000;
constexpr std::size_t kBlock = vesk::kBlockSamples;

bool voiced(std::span<const float> block) {
    return audio::rms(block) > 0.01f;
}

// Where the first voiced 10 ms block of `sound` in [from, to) begins and the last one ends.
std::optional<std::pair<std::size_t, std::size_t>> voiced_span(const std::vector<float>& sound, std::size_t from,
                                                               std::size_t to) {
    std::optional<std::pair<std::size_t, std::size_t>> span;
    for (std::size_t at = from; at + kBlock <= std::min(to, sound.size()); at += kBlock) {
        if (voiced(std::span<const float>(sound).subspan(at, kBlock))) {
            if (!span) {
                span.emplace(at, at + kBlock);
            }
            span->second = at + kBlock;
        }
    }
    return span;
}

TEST(SwitchOverRunTest, UtterancesAfterAGoAwayComeBackAsSoonAsBefore) {
    if (!env::get("PULSE_SERVER")) {
        GTEST_SKIP() << "needs the private sound server (scripts/sound-server start; eval its env)";
    }
    // A long first utterance (the goAway comes in the middle of it), then three short ones.
    const std::vector<std::string> texts = {
        "Bom dia a todos, obrigado por virem, hoje vamos falar do orçamento do próximo trimestre e dos prazos.",
        "Alguém tem alguma pergunta?", "Então vamos em frente.", "Muito obrigado a todos."};
    std::vector<std::vector<float>> voices;
    for (const auto& text : texts) {
        voices.push_back(test::room::speak(text, "pt-br"));
        ASSERT_FALSE(voices.back().empty()) << "espeak-ng did not speak";
    }
    ASSERT_GT(voices[0].size(), 4 * kSecond);
    // Each utterance, then 3 s of silence: the speech detector's tail closes, the echo comes back.
    std::vector<std::size_t> starts;
    std::vector<float> speech;
    for (const auto& v : voices) {
        starts.push_back(speech.size());
        for (const float x : v) {
            speech.push_back(0.5f * x);
        }
        speech.resize(speech.size() + 3 * kSecond, 0.0f);
    }

    test::TempDir dir;
    test::FakeGeminiServer::Script script;
    // 20 ms a message once the speech gate opens: about three seconds into the first utterance.
    script.go_away_after_audio = 150;
    // The old connection 400 ms behind the speaker, its late replies at the pace they were spoken.
    script.reply_lag = 20;
    script.held_reply_interval_ms = 20;
    script.turn_complete_after_end = true;
    script.close_after_end = false;
    test::FakeGeminiServer service(script);
    auto o = test::program_options(dir.path(), 180s);
    o.env["GEMINI_API_KEY"] = "AIza-teste";
    o.env["VESK_GEMINI_BASE"] = service.base();
    const auto config = dir / "config.toml";
    test::write_text(config,
                     "engine = \"gemini\"\ncues = false\necho_guard = \"off\"\ndirections = \"speak\"\n"
                     "start_translating = true\neconomy = true\n");
    test::ChildProcess child(FALANDRO_EXE, {"--config", config.string()}, o);
    const auto log = [&] { return test::read_text(dir / "falandro.log"); };

    auto backend = audio::make_system_backend();
    auto mouth = backend->open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(mouth.has_value());
    (*mouth)->set_policy(audio::PlayoutPolicy::pass_through());
    auto ear = backend->open_capture("CABLE-A Output", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(ear.has_value());
    const auto pid = static_cast<std::uint32_t>(child.pid());
    ASSERT_TRUE(test::wait_for_streams(
        [&](const std::vector<test::ServerStream>& all) {
            return test::has_stream(all, pid, false, "vesk_microphone") &&
                   test::has_stream(all, pid, true, "vesk_cable_a");
        },
        30s))
        << log();
    ASSERT_TRUE(
        test::eventually([&] { return log().find("[saída] motor pronto") != std::string::npos; }, 30s, 50ms))
        << log();

    // Silence played into the cable beside the program's voice: an idle cable is suspended by the server,
    // and its monitor then gives nothing, which would shift all that is heard later against the clock.
    auto keep_awake = backend->open_playback("CABLE-A Input", {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(keep_awake.has_value());
    (*keep_awake)->set_policy(audio::PlayoutPolicy::pass_through());
    test::PacedFeed hum(**keep_awake, [](std::span<float> block, std::size_t) {
        std::fill(block.begin(), block.end(), 0.0f);
    });
    const auto settle = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < settle) {
        hum.feed();
        std::this_thread::sleep_for(10ms);
    }
    // Where each utterance's first and last sound lie in the speech.
    std::vector<std::pair<std::size_t, std::size_t>> said;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto span = voiced_span(speech, starts[i], i + 1 < starts.size() ? starts[i + 1] : speech.size());
        ASSERT_TRUE(span);
        said.push_back(*span);
    }
    // What the cable carried before the speech is not its echo.
    std::vector<float> heard;
    (void)(*ear)->read(heard, 0ms);
    heard.clear();
    test::PacedFeed feed(**mouth, [&speech](std::span<float> block, std::size_t at) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = at + i < speech.size() ? speech[at + i] : 0.0f;
        }
    });
    // A sample of the speech as a place in what is heard: where the cable's recording stood when that
    // sample went out. The feed skips ahead when the test is held up, so positions in the speech and in
    // what is heard drift apart; each is laid on the recording when it is written.
    const auto lead = static_cast<std::ptrdiff_t>(audio::to_samples(test::PacedFeed::kLead));
    std::vector<std::ptrdiff_t> marks;
    for (const auto& [first, last] : said) {
        marks.push_back(static_cast<std::ptrdiff_t>(first));
        marks.push_back(static_cast<std::ptrdiff_t>(last));
    }
    std::vector<std::ptrdiff_t> heard_at(marks.size(), -1);
    while (feed.position() < speech.size()) {
        feed.feed();
        hum.feed();
        (void)(*ear)->read(heard, 0ms);
        const auto position = static_cast<std::ptrdiff_t>(feed.position());
        for (std::size_t m = 0; m < marks.size(); ++m) {
            if (heard_at[m] < 0 && position > marks[m]) {
                heard_at[m] = static_cast<std::ptrdiff_t>(heard.size()) + marks[m] - position + lead;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    (void)(*ear)->read(heard, 0ms);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait().exit_code, 0) << log();
    const std::string text = log();
    ASSERT_GE(service.ws().connection_count(), 2u) << "no switch-over happened\n" << text;

    // Per utterance: how long after its first sound its echo began, and after its last sound its echo
    // ended. The first utterance spans the switch-over: its beginning comes from the old connection (400 ms
    // behind by script), its end from the new one.
    std::vector<double> begins;
    std::vector<double> ends;
    std::string figures;
    for (std::size_t i = 0; i < said.size(); ++i) {
        const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(heard_at[2 * i], 0));
        const std::size_t until =
            i + 1 < said.size() ? static_cast<std::size_t>(std::max<std::ptrdiff_t>(heard_at[2 * i + 2], 0))
                                : heard.size();
        const auto echoed = voiced_span(heard, from, until);
        ASSERT_TRUE(echoed) << "utterance " << i << " never reached the call\n" << text;
        const auto ms = [](std::ptrdiff_t samples) { return static_cast<double>(samples) / 48.0; };
        begins.push_back(ms(static_cast<std::ptrdiff_t>(echoed->first) - heard_at[2 * i]));
        ends.push_back(ms(static_cast<std::ptrdiff_t>(echoed->second) - heard_at[2 * i + 1]));
        figures += fmt::format(" {:.0f}/{:.0f}", begins.back(), ends.back());
    }
    std::printf("echo delay per utterance (begin/end, ms):%s\n", figures.c_str());
    RecordProperty("delays_ms", figures);
    // What the call waits for once the old connection is done is the program's own path: the same for
    // every later utterance, and the same at the end of the first one. A backlog held behind the old
    // connection would add seconds to that end, and to what follows until the speaker pauses.
    const double normal = begins[1];
    EXPECT_LE(ends[0], normal + 300.0) << figures << "\n" << text;
    for (std::size_t i = 1; i < begins.size(); ++i) {
        EXPECT_LE(begins[i], normal + 300.0) << figures;
        EXPECT_LE(ends[i], normal + 300.0) << figures;
    }
    EXPECT_LE(begins[0], 800.0) << figures;
}

}  // namespace
}  // namespace vesk::app
