// How much sooner a short reply is heard with quick phrases: the user says something short, a scripted
// engine sends its transcript "Yes." 0.4 s after the end of the speech and its voice 1.5 s after. Runs the
// outbound direction on simulated devices in real time, once without a phrase bank (the engine's voice is
// what is heard) and once with one (the ready clip plays and the engine's voice must be swallowed). Both
// figures go from the end of the user's speech to the first audible sample at the playback stream.
//
// Prints: quick-phrase reply heard after <ms> (engine voice after <ms>)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/sim/sim_backend.h"
#include "engines/engine.h"
#include "engines/runtime.h"
#include "pipeline/phrases/quick_phrases.h"
#include "pipeline/pipeline_set.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using vesk::engines::EngineEvent;

constexpr auto kTranscriptAfter = 400ms;
constexpr auto kVoiceAfter = 1500ms;
// Silence this long after speech is the end of the utterance for the scripted engine.
constexpr auto kEngineEndSilence = 300ms;
constexpr double kSpeechSeconds = 0.6;
constexpr int kRounds = 4;

std::vector<float> tone(double seconds, double hz, double amplitude) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48'000.0));
    }
    return out;
}

bool voiced(const vesk::engines::AudioChunk& chunk) {
    double sum = 0.0;
    for (float s : chunk) {
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    return !chunk.empty() &&
           std::sqrt(sum / static_cast<double>(chunk.size())) > static_cast<double>(vesk::kVoicedRms);
}

asio::awaitable<void> reply(vesk::engines::Sender<EngineEvent> events, Clock::time_point speech_end) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(speech_end + kTranscriptAfter);
    co_await timer.async_wait(asio::use_awaitable);
    EngineEvent text{EngineEvent::TranslatedText("Yes.")};
    co_await events.send(std::move(text));
    timer.expires_at(speech_end + kVoiceAfter);
    co_await timer.async_wait(asio::use_awaitable);
    // The engine's "Yes." in 50 ms pieces, paced like a service that streams a little ahead of real time.
    const auto voice = tone(0.6, 300.0, 0.1);
    for (std::size_t at = 0; at < voice.size(); at += 2400) {
        EngineEvent audio{EngineEvent::Audio(std::vector<float>(
            voice.begin() + static_cast<std::ptrdiff_t>(at),
            voice.begin() + static_cast<std::ptrdiff_t>(std::min(voice.size(), at + 2400))))};
        if (!co_await events.send(std::move(audio))) {
            co_return;
        }
        timer.expires_after(30ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> session(vesk::engines::Receiver<vesk::engines::AudioChunk> input,
                              vesk::engines::Sender<EngineEvent> events) {
    const auto ex = co_await asio::this_coro::executor;
    bool speaking = false;
    Clock::time_point last_voiced;
    while (auto chunk = co_await input.receive()) {
        const auto now = Clock::now();
        if (voiced(*chunk)) {
            speaking = true;
            last_voiced = now;
        } else if (speaking && now - last_voiced >= kEngineEndSilence) {
            speaking = false;
            asio::co_spawn(ex, reply(events, last_voiced), asio::detached);
        }
    }
}

// Answers every short utterance with the transcript "Yes." and, later, its own voice.
class ShortReplyEngine final : public vesk::engines::Engine {
  public:
    std::string name() const override { return "respostas-curtas"; }
    asio::awaitable<vesk::engines::OpenResult> open(std::string) const override {
        auto [audio_tx, audio_rx] = vesk::engines::make_queue<vesk::engines::AudioChunk>(256);
        auto [events_tx, events_rx] = vesk::engines::make_queue<EngineEvent>(256);
        asio::co_spawn(co_await asio::this_coro::executor, session(std::move(audio_rx), std::move(events_tx)),
                       asio::detached);
        vesk::engines::EngineSession opened{std::move(audio_tx), std::move(events_rx)};
        co_return opened;
    }
};

vesk::audio::DeviceInfo device(std::string id, std::string name, vesk::audio::DeviceKind kind) {
    vesk::audio::DeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.sample_rate_hz = 48'000;
    d.channels = 2;
    d.kind = kind;
    d.is_default = true;
    return d;
}

struct Heard {
    std::vector<double> first_ms;               // end of speech to the first audible sample, per round
    std::size_t audible_after_first_reply = 0;  // samples heard after the first reply of a round ended
};

// One pass of kRounds short utterances; `bank` null plays the engine's voice.
Heard measure(const std::shared_ptr<const vesk::pipeline::PhraseBank>& bank, Clock::duration reply_length) {
    vesk::audio::sim::SimBackend sim;
    sim.add_device(device("mic", "Microfone", vesk::audio::DeviceKind::Capture));
    sim.add_device(device("cable", "CABLE-A Input", vesk::audio::DeviceKind::Playback));
    sim.run_realtime();
    vesk::engines::Runtime runtime(2);
    vesk::pipeline::PipelineConfig config;
    config.outbound.capture_device = "Microfone";
    config.outbound.playback_device = "CABLE-A Input";
    config.outbound.language = "en-US";
    config.outbound.neural_detector = false;
    auto started = vesk::pipeline::PipelineSet::start(config, sim, std::make_shared<ShortReplyEngine>(),
                                                      nullptr, runtime);
    if (!started) {
        std::fprintf(stderr, "bench_quick_phrase: %s\n", started.error().display().c_str());
        std::exit(1);
    }
    if (bank) {
        vesk::pipeline::install_phrase_bank(*started->outbound(), bank);
    }
    std::this_thread::sleep_for(500ms);

    Heard heard;
    const auto speech = tone(kSpeechSeconds, 220.0, 0.07);
    for (int round = 0; round < kRounds; ++round) {
        sim.take_output("cable");
        const auto fed = Clock::now();
        sim.feed("mic", speech);
        const auto speech_end =
            fed + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSpeechSeconds));
        std::optional<Clock::time_point> first;
        // Long enough for the engine's voice and the 5 s cool-down of a clip.
        while (Clock::now() - fed < 7s) {
            std::this_thread::sleep_for(5ms);
            const auto now = Clock::now();
            const auto out = sim.take_output("cable");
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (std::fabs(out[i]) <= 0.02f) {
                    continue;
                }
                const auto at =
                    now - std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(out.size() - i) / 48'000.0));
                if (!first) {
                    first = at;
                }
                // Anything audible well after the first reply has ended is another voice for it.
                if (at > *first + reply_length + 50ms) {
                    ++heard.audible_after_first_reply;
                }
            }
        }
        if (first) {
            heard.first_ms.push_back(std::chrono::duration<double, std::milli>(*first - speech_end).count());
        } else {
            std::fprintf(stderr, "round %d: nothing heard\n", round);
        }
    }
    started->stop();
    sim.stop_realtime();
    return heard;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return std::nan("");
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const Heard engine_only = measure(nullptr, 2s);

    auto bank = std::make_shared<vesk::pipeline::PhraseBank>();
    bank->insert("yes", tone(0.35, 1000.0, 0.4));
    const Heard with_clip = measure(bank, 350ms);

    const double reply_ms = median(with_clip.first_ms);
    const double engine_ms = median(engine_only.first_ms);
    std::fprintf(stderr,
                 "%zu/%d rounds with the clip, %zu/%d with the engine's voice; %zu samples of engine voice "
                 "heard after a clip\n",
                 with_clip.first_ms.size(), kRounds, engine_only.first_ms.size(), kRounds,
                 with_clip.audible_after_first_reply);
    std::printf("quick-phrase reply heard after %.0f (engine voice after %.0f)\n", reply_ms, engine_ms);
    return 0;
}
