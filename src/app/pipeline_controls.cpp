/*
 * Lets the run loop steer the two translation directions without knowing which of them exist. Each
 * call looks its direction up again through `handle`; for one that is not running, queries answer
 * false or nothing and commands do nothing.
 */
#include "app/pipeline_controls.h"

#include <mutex>

#include "pipeline/phrases/quick_phrases.h"
#include "pipeline/pipeline_handle.h"
#include "pipeline/pipeline_shared.h"

namespace vesk::app {

using pipeline::Direction;

pipeline::PipelineHandle* PipelineControls::handle(Direction direction) const {
    // Null means the direction is not running, so callers check before use.
    return direction == Direction::Outbound ? set_.outbound() : set_.inbound();
}

bool PipelineControls::runs(Direction direction) const {
    return handle(direction) != nullptr;
}

bool PipelineControls::is_translating(Direction direction) const {
    const auto* h = handle(direction);
    return h != nullptr && h->is_translating();
}

void PipelineControls::set_translating(Direction direction, bool on) {
    if (auto* h = handle(direction)) {
        h->set_translating(on);
    }
}

bool PipelineControls::is_muted(Direction direction) const {
    const auto* h = handle(direction);
    return h != nullptr && h->is_muted();
}

void PipelineControls::set_muted(Direction direction, bool on) {
    if (auto* h = handle(direction)) {
        h->set_muted(on);
    }
}

void PipelineControls::play_cue(pipeline::CueKind kind) {
    // Cues play on the inbound side, whose playback device is the user's headphones. Without an
    // inbound direction there is no sound.
    if (auto* h = handle(Direction::Inbound)) {
        const auto samples = pipeline::synthesize_cue(kind);
        h->shared().play_cue(samples, pipeline::Clock::now());
    }
}

void PipelineControls::install_phrase_bank(Direction direction,
                                           std::shared_ptr<const pipeline::PhraseBank> bank) {
    if (auto* h = handle(direction)) {
        // Without a running direction the bank is simply dropped; nothing keeps it for later.
        pipeline::install_phrase_bank(*h, std::move(bank));
    }
}

std::optional<std::string> PipelineControls::session_metrics(Direction direction) const {
    auto* h = handle(direction);
    if (h == nullptr) {
        return std::nullopt;
    }
    auto& shared = h->shared();
    // The playback lock is taken and released before the metrics lock, never both at once.
    const audio::StreamStats playback = shared.playback_stats();
    const std::uint64_t capture_failures = shared.capture_failures.load();
    // The guard from `lock()` is a temporary that lives to the end of this statement, so both the
    // snapshot and its text are made under the lock.
    return shared.metrics.lock()->snapshot(playback, capture_failures).text();
}

void PipelineControls::stop() {
    set_.stop();
}

}  // namespace vesk::app
