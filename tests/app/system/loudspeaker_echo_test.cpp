// A user on loudspeakers, on a sound server of the test's own: what the translator plays on the headphones
// output comes back into the test microphone through a loopback, as a room carries it. In a conversation
// with the echo engine on both sides, the canceller learns that echo while the other side talks, says so,
// and from then on the other side's voice reaching the outbound engine is far below its level in the
// microphone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "audio/audio_backend.h"
#include "support/case_name.h"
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

    // Starts the program in a conversation on the test's loudspeaker, with the echo engine on both sides,
    // and opens the other side's voice and the two places the test listens at. `more` goes on to the
    // configuration.
    void start_conversation(const std::string& more = "") {
        test::write_text(dir / "config.toml",
                         "engine = \"echo\"\ncues = false\neconomy = false\ndirections = \"both\"\n"
                         "headphones = \"Test Speakers\"\necho_guard = \"auto\"\nstart_translating = true\n" +
                             more);
        run = std::make_unique<test::ChildProcess>(
            FALANDRO_EXE, std::vector<std::string>{"--config", (dir / "config.toml").string()},
            test::program_options(dir.path(), 300s));
        ASSERT_TRUE(test::eventually(
            [&] {
                return log().find("[entrada] motor pronto") != std::string::npos &&
                       log().find("[saída] motor pronto") != std::string::npos;
            },
            60s, 100ms))
            << log();
        ASSERT_NE(log().find("cancelamento de eco LIGADO"), std::string::npos) << log();
        auto backend = audio::make_system_backend();
        auto other = backend->open_playback("CABLE-B Input", {.buffer = 40ms, .fill_target = 20ms});
        auto mic = backend->open_capture("Test Microphone", {.buffer = 40ms, .fill_target = 20ms});
        auto out = backend->open_capture("CABLE-A Output", {.buffer = 40ms, .fill_target = 20ms});
        ASSERT_TRUE(other && mic && out);
        other_side = std::move(*other);
        microphone = std::move(*mic);
        outbound = std::move(*out);
        other_side->set_policy(audio::PlayoutPolicy::pass_through());
    }

    // What the test microphone and the call heard, and where each stood when the canceller said it was ready.
    struct Heard {
        std::vector<float> mic;
        std::vector<float> out;
        std::optional<Clock::time_point> ready_at;
        std::size_t ready_mic = 0;
        std::size_t ready_out = 0;
    };

    // Takes what both captures hold and notes the notice of readiness when it first appears.
    void listen(Heard& heard) {
        (void)microphone->read(heard.mic, 0ms);
        (void)outbound->read(heard.out, 0ms);
        if (!heard.ready_at && log().find("cancelamento de eco pronto (ERLE ") != std::string::npos) {
            heard.ready_at = Clock::now();
            heard.ready_mic = heard.mic.size();
            heard.ready_out = heard.out.size();
        }
    }

    std::unique_ptr<test::ChildProcess> run;
    test::TempDir dir;
    std::unique_ptr<audio::PlaybackStream> other_side;
    std::unique_ptr<audio::CaptureStream> microphone;
    std::unique_ptr<audio::CaptureStream> outbound;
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
    ASSERT_NO_FATAL_FAILURE(start_conversation());

    // The other side talks on, in real time, until the canceller is ready and for 6 s after.
    Heard heard;
    test::PacedFeed talk(*other_side, [&](std::span<float> block, std::size_t at) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = far_end[(at + i) % far_end.size()];
        }
    });
    const auto started = Clock::now();
    while (Clock::now() - started < 90s && !(heard.ready_at && Clock::now() - *heard.ready_at > 6s)) {
        talk.feed();
        std::this_thread::sleep_for(10ms);
        listen(heard);
    }
    ASSERT_TRUE(heard.ready_at) << "the canceller never said it was ready\n" << log();
    EXPECT_NE(log().find("fala dupla liberada"), std::string::npos);

    // From 1 s after the notice (the echo engine holds what it gets for half a second) to the end.
    const std::size_t skip = 48'000;
    ASSERT_GT(heard.mic.size(), heard.ready_mic + skip + 4 * 48'000);
    ASSERT_GT(heard.out.size(), heard.ready_out + skip + 4 * 48'000);
    const double in_microphone = rms(std::span(heard.mic).subspan(heard.ready_mic + skip));
    const double to_engine = rms(std::span(heard.out).subspan(heard.ready_out + skip));
    ASSERT_GT(in_microphone, 0.005) << "the loopback carried no echo into the microphone";
    const double drop_db = 20.0 * std::log10(in_microphone / std::max(to_engine, 1e-9));
    EXPECT_GE(drop_db, 20.0) << "microphone " << in_microphone << ", reaching the engine " << to_engine;
    RecordProperty("echo_drop_db", static_cast<int>(drop_db));
}

// A whole minute of the other side talking on, the room's delay changing halfway (the loopback rebuilt at
// 120 ms), with the user talking over the other side for 8 s before the change. Two ways to hear it:
// - as the user has it (the user's translation lowered while the other side speaks): in every second after
//   the notice the other side's voice reaching the call is at least 20 dB under its level in the
//   microphone;
// - with the translation undimmed, what the canceller left is what the call hears: the other side never
//   comes within 10 dB of its level in the microphone, the median second is 20 dB under it, and the user
//   talking over it reaches the call within 10 dB of how the user talking alone (before the other side
//   started) did (typically 4 to 7 dB); the gate would silence it.
// A second in which the gate silences the microphone counts as the silence it is.
struct MinuteCase {
    const char* name;
    const char* config;
    double worst_second_db;
    std::optional<double> double_talk_db;  // against the user alone
};

class LoudspeakerMinuteTest : public LoudspeakerEchoTest, public testing::WithParamInterface<MinuteCase> {};

TEST_P(LoudspeakerMinuteTest, TheOtherSideStaysOutOfTheCallForAWholeMinuteWhileTheRoomChanges) {
    const auto& c = GetParam();
    const auto far_end = test::room::far_end_speech(40.0, 0.1f);
    // The user close to the microphone, louder than the loudspeaker's echo.
    const auto user = test::room::near_end_speech(8.0, 0.25f);
    if (far_end.empty() || user.empty()) {
        GTEST_SKIP() << "espeak-ng is needed";
    }
    ASSERT_NO_FATAL_FAILURE(start_conversation(c.config));
    auto feed = audio::make_system_backend()->open_playback("Test Microphone Feed",
                                                            {.buffer = 40ms, .fill_target = 20ms});
    ASSERT_TRUE(feed);
    (*feed)->set_policy(audio::PlayoutPolicy::pass_through());

    constexpr std::size_t kSecond = 48'000;
    constexpr auto kAfterReady = 60s;
    constexpr std::size_t kUserFrom = 16;  // seconds after the notice
    constexpr std::size_t kUserSeconds = 8;
    Heard heard;

    // First the user alone, before the other side says anything: how the call hears the user's voice when
    // there is no echo to take out (the outbound gain trims a voice this loud).
    constexpr std::size_t kAloneSeconds = 6;
    {
        test::PacedFeed alone(**feed, [&](std::span<float> block, std::size_t at) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = at + i < kAloneSeconds * kSecond ? user[at + i] : 0.0f;
            }
        });
        const auto from = Clock::now();
        while (Clock::now() - from < std::chrono::seconds(kAloneSeconds + 1)) {
            alone.feed();
            std::this_thread::sleep_for(10ms);
            listen(heard);
        }
    }
    ASSERT_FALSE(heard.ready_at) << "ready before the other side said anything";
    // Energies over the whole stretch: the call's cable gives nothing until the first reply reaches it.
    const double alone_in_mic = audio::energy(heard.mic);
    const double alone_at_call = audio::energy(heard.out);
    ASSERT_GT(alone_in_mic, 0.01 * 0.01 * static_cast<double>(kAloneSeconds * kSecond))
        << "the user's voice did not reach the microphone";
    const double alone_db = 10.0 * std::log10(std::max(alone_at_call, 1e-12) / alone_in_mic);
    ASSERT_GT(alone_db, -30.0) << "the user, talking alone, hardly reaches the call";
    heard = Heard{};

    bool room_changed = false;
    test::PacedFeed talk(*other_side, [&](std::span<float> block, std::size_t at) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = far_end[(at + i) % far_end.size()];
        }
    });
    std::optional<test::PacedFeed> user_talks;
    const auto started = Clock::now();
    while (Clock::now() - started < 60s + kAfterReady &&
           !(heard.ready_at && Clock::now() - *heard.ready_at > kAfterReady)) {
        talk.feed();
        if (heard.ready_at && !user_talks &&
            Clock::now() - *heard.ready_at > std::chrono::seconds(kUserFrom)) {
            user_talks.emplace(**feed, [&](std::span<float> block, std::size_t at) {
                for (std::size_t i = 0; i < block.size(); ++i) {
                    block[i] = at + i < user.size() ? user[at + i] : 0.0f;
                }
            });
        }
        if (user_talks) {
            user_talks->feed();
        }
        std::this_thread::sleep_for(10ms);
        listen(heard);
        if (heard.ready_at && !room_changed && Clock::now() - *heard.ready_at > kAfterReady / 2) {
            room_changed = true;
            ASSERT_TRUE(test::pactl("unload-module module-loopback"));
            ASSERT_TRUE(
                test::pactl("load-module module-loopback source=vesk_speakers.monitor sink=vesk_mic_feed "
                            "latency_msec=120 "
                            "source_dont_move=true sink_dont_move=true"));
        }
    }
    ASSERT_TRUE(heard.ready_at) << "the canceller never said it was ready\n" << log();
    ASSERT_TRUE(room_changed);

    // Second k of the microphone against the call from half a second later (the echo engine's hold).
    const std::size_t seconds =
        std::min(heard.mic.size() - heard.ready_mic, heard.out.size() - heard.ready_out) / kSecond;
    ASSERT_GE(seconds, 55u);
    std::vector<double> mic_levels;
    for (std::size_t k = 0; k + 1 < seconds; ++k) {
        mic_levels.push_back(rms(std::span(heard.mic).subspan(heard.ready_mic + k * kSecond, kSecond)));
    }
    auto sorted = mic_levels;
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    ASSERT_GT(typical, 0.005) << "the loopback carried no echo into the microphone";
    const auto at_call = [&](std::size_t k, std::size_t n) {
        return rms(std::span(heard.out).subspan(heard.ready_out + k * kSecond + kSecond / 2, n * kSecond));
    };
    const auto in_mic = [&](std::size_t k, std::size_t n) {
        return rms(std::span(heard.mic).subspan(heard.ready_mic + k * kSecond, n * kSecond));
    };
    // Double talk: the user's share of the microphone is what it held beyond the echo of the seconds before.
    const double echo_alone = in_mic(kUserFrom - kUserSeconds, kUserSeconds);
    const double with_user = in_mic(kUserFrom, kUserSeconds);
    ASSERT_GT(with_user, echo_alone * 1.2) << "the user's voice did not reach the microphone";
    const double user_in_mic = std::sqrt(std::max(with_user * with_user - echo_alone * echo_alone, 1e-12));
    const double kept_db = 20.0 * std::log10(at_call(kUserFrom, kUserSeconds) / user_in_mic) - alone_db;
    if (c.double_talk_db) {
        EXPECT_GE(kept_db, *c.double_talk_db)
            << "the user talking over the other side reaches the call this much weaker than talking alone";
    }

    std::string figures;
    double worst = -200.0;
    std::vector<double> judged;
    for (std::size_t k = 0; k < mic_levels.size(); ++k) {
        // A pause of the other side tells nothing about the echo, and the user's own voice is no echo.
        if (mic_levels[k] < typical / 3 || (k + 1 >= kUserFrom && k < kUserFrom + kUserSeconds + 1)) {
            continue;
        }
        const double db = 20.0 * std::log10(std::max(at_call(k, 1), 1e-6) / mic_levels[k]);
        worst = std::max(worst, db);
        judged.push_back(db);
        figures += fmt::format("{}:{:.1f} ", k, db);
        EXPECT_LE(db, c.worst_second_db) << "second " << k << " after the notice";
    }
    ASSERT_GE(judged.size(), 30u);
    std::sort(judged.begin(), judged.end());
    EXPECT_LE(judged[judged.size() / 2], -20.0) << "the median second";
    std::cout << "far end at the call per second after the notice (dB): " << figures << "\n"
              << "double talk: the user at the call " << fmt::format("{:.1f}", kept_db)
              << " dB against talking alone (alone: " << fmt::format("{:.1f}", alone_db) << " dB)\n";
    for (std::size_t at = 0; (at = log().find("eco", at)) != std::string::npos;) {
        const auto line_start = log().rfind('\n', at) + 1;
        const auto line_end = log().find('\n', at);
        std::cout << log().substr(line_start, line_end - line_start) << "\n";
        at = line_end;
    }
    RecordProperty("worst_second_db", static_cast<int>(worst));
    RecordProperty("double_talk_kept_db", static_cast<int>(kept_db));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoudspeakerMinuteTest,
                         testing::Values(MinuteCase{"AsTheUserHasIt", "", -20.0, std::nullopt},
                                         MinuteCase{"TranslationUndimmed", "interrupt = \"off\"\n", -10.0,
                                                    -10.0}),
                         vesk::test::name_field);

}  // namespace
}  // namespace vesk::app
