/*
 * Runs a short live trial of the translation and words its outcome for the user.
 * `TranslationTestJob` runs it on its own thread; the trial builds a temporary outbound pipeline,
 * whose events cross a queue to that thread, waits for the engine, then collects text and the
 * first delay between two beeps. One atomic flag, owned by the job, ends both waiting loops early.
 */
#include "app/preflight/preflight.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "pipeline/duplex/cue_tones.h"
#include "pipeline/pipeline_handle.h"
#include "platform/thread_name.h"

namespace vesk::app {

namespace {

using pipeline::Clock;
using pipeline::PipelineEvent;

bool cancelled(const TranslationTestSetup& setup) {
    // Without a flag the test cannot be cancelled and runs its full time.
    return setup.cancel != nullptr && setup.cancel->load();
}

void play_cue(pipeline::PipelineHandle& handle, pipeline::CueKind kind) {
    const auto samples = pipeline::synthesize_cue(kind);
    handle.shared().play(samples, Clock::now());
}

}  // namespace

std::expected<TranslationTestResult, std::string> run_translation_test(const TranslationTestSetup& setup) {
    auto built = pipeline::PipelineHandle::build(pipeline::Direction::Outbound, setup.direction,
                                                 *setup.backend, setup.engine, *setup.runtime,
                                                 setup.pipeline_timing, setup.make_estimator);
    if (!built) {
        return std::unexpected(built.error().display());
    }
    // Stopped (and joined) on every way out of this function.
    std::unique_ptr<pipeline::PipelineHandle> handle = std::move(*built);
    auto [events_tx, events] = pipeline::make_event_queue<pipeline::DirectedEvent>();
    handle->forward_events([tx = std::move(events_tx)](pipeline::DirectedEvent e) { tx.send(std::move(e)); },
                           nullptr);

    const auto ready_by = Clock::now() + setup.timing.ready_wait;
    // Each round waits at most `poll` for an event, so with the defaults a cancel is noticed
    // within about 20 ms and the deadline after about 20 s. Other events that arrive before the
    // engine is ready are discarded.
    for (bool ready = false; !ready;) {
        if (cancelled(setup)) {
            return std::unexpected(std::string("o programa está saindo"));
        }
        if (Clock::now() >= ready_by) {
            return std::unexpected(std::string("o motor não abriu a tempo (confira a internet e a chave)"));
        }
        auto event = events.receive_for(setup.timing.poll);
        if (!event) {
            continue;
        }
        if (event->event.get_if<PipelineEvent::EngineReady>() != nullptr) {
            ready = true;
        } else if (const auto* error = event->event.get_if<PipelineEvent::Error>()) {
            return std::unexpected(fmt::format("o motor não abriu: {}", error->text));
        }
    }

    play_cue(*handle, pipeline::CueKind::CueOn);
    TranslationTestResult result;
    // The clock starts only after the engine is ready and the first beep is queued, so a slow
    // connection takes nothing from the user's speaking time.
    const auto collect_until = Clock::now() + setup.timing.collect;
    // An `Error` event does not end this phase: what was gathered so far still becomes the result.
    while (Clock::now() < collect_until && !cancelled(setup)) {
        auto event = events.receive_for(setup.timing.poll);
        if (!event) {
            continue;
        }
        const auto& e = event->event;
        if (const auto* source = e.get_if<PipelineEvent::SourceText>()) {
            // Text arrives in pieces, so each one is appended to what is already there and the
            // whole is normalised again.
            result.heard = text::normalize_whitespace(result.heard + source->text);
            result.translated = text::normalize_whitespace(result.translated);
        } else if (const auto* translated = e.get_if<PipelineEvent::TranslatedText>()) {
            result.translated = text::normalize_whitespace(result.translated + translated->text);
            result.heard = text::normalize_whitespace(result.heard);
        } else if (const auto* latency = e.get_if<PipelineEvent::FirstAudioLatency>()) {
            // Only the first measurement counts; later phrases do not change it.
            if (!result.latency) {
                result.latency = latency->latency;
            }
        }
    }
    play_cue(*handle, pipeline::CueKind::CueOff);
    if (!cancelled(setup)) {
        // Stopping at once would cut the closing beep off, so it gets time to play. A cancelled
        // test skips the wait to leave quickly.
        std::this_thread::sleep_for(setup.timing.cue_off_wait);
    }
    handle->stop();
    return result;
}

std::string translation_test_latency(const std::optional<std::chrono::microseconds>& latency) {
    if (!latency) {
        return "—";
    }
    // The cast drops the fraction: 840,900 µs gives "840 ms".
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count());
}

std::string translation_test_text(const TranslationTestResult& result, std::string_view target_language) {
    // A latency alone is enough to count as speech heard, even when no text arrived.
    if (result.heard.empty() && result.translated.empty() && !result.latency) {
        return "Não chegou nenhuma fala ao motor. Confira o microfone e fale mais perto dele.";
    }
    std::string delay = "sem tradução no tempo do teste";
    if (result.latency) {
        // One decimal, with the comma Portuguese uses: 1,340,000 µs becomes "1.3 s" and then "1,3
        // s".
        delay = fmt::format("{:.1f} s", std::chrono::duration<double>(*result.latency).count());
        std::replace(delay.begin(), delay.end(), '.', ',');
    }
    const auto quoted = [](const std::string& s) { return s.empty() ? std::string("—") : "“" + s + "”"; };
    return fmt::format("Atraso até ouvir a tradução: {}\n\nO motor entendeu:\n{}\n\nTradução ({}):\n{}",
                       delay, quoted(result.heard), target_language, quoted(result.translated));
}

TranslationTestJob::TranslationTestJob(TranslationTestSetup setup, std::function<void(AppEvent)> post) {
    // Replaces any flag the caller put in, so that the destructor can end the test. It must be set
    // before `setup` moves into the thread.
    setup.cancel = &cancel_;
    thread_ = std::thread([this, setup = std::move(setup), post = std::move(post)] {
        platform::name_this_thread("vesk-teste");
        auto outcome = run_translation_test(setup);
        // A cancelled test posts nothing: its result may be partial, and whoever destroys the job
        // no longer waits for it.
        if (!cancel_.load()) {
            post(TestDone{std::move(outcome)});
        }
    });
}

TranslationTestJob::~TranslationTestJob() {
    // The flag goes first: joining without it would wait for the whole test.
    cancel_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vesk::app
