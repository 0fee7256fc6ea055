/*
 * Plays each cue through an inbound direction that is passing voice untranslated and requires
 * every sample to reach the headphones unchanged. The cue is synthesized, handed to the
 * direction's shared state, and then located in the recorded output by its first nonzero sample.
 */
#include <gtest/gtest.h>

#include <string>

#include "engines/echo_engine.h"
#include "pipeline/duplex/cue_tones.h"
#include "pipeline/pipeline_fixture.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;

// Gives each case a readable test name. The final return covers values outside the enum.
std::string cue_name(CueKind kind) {
    switch (kind) {
        case CueKind::CueOn:
            return "CueOn";
        case CueKind::CueOff:
            return "CueOff";
        case CueKind::CueDropped:
            return "CueDropped";
        case CueKind::CueMuted:
            return "CueMuted";
    }
    return "Unknown";
}

class CuePlaybackTest : public test::PipelineFixture, public testing::WithParamInterface<CueKind> {};

// Translation off: the inbound direction passes the other side's voice with a short queue, which used to
// cut a cue down to its first 110 ms.
TEST_P(CuePlaybackTest, CueArrivesWholeThroughAPassThroughInbound) {
    config.inbound = inbound_config();
    config.outbound.start_translating = false;
    config.echo = EchoProtection::Gate;
    start(echo());
    ASSERT_NE(wait_kind(PipelineEvent::Kind::TranslatingChanged), nullptr);
    collect_for(200ms);
    sim.take_output("phones");
    const auto cue = synthesize_cue(GetParam());
    // The cue goes in directly through the shared state, with the simulator's clock so that the
    // gate check below uses the same time.
    set->inbound()->shared().play_cue(cue, sim.now());
    // The microphone is gated while the cue is heard.
    ASSERT_NE(set->inbound()->shared().echo_gate_to_arm, nullptr);
    EXPECT_TRUE(set->inbound()->shared().echo_gate_to_arm->is_closed(sim.now()));
    // At 48 samples per millisecond, a cue of 9'600 samples lasts 200 ms; the extra 300 ms cover
    // queueing.
    collect_for(std::chrono::milliseconds(cue.size() / 48) + 300ms);
    const auto out = sim.take_output("phones");
    std::size_t first = 0;
    while (first < out.size() && out[first] == 0.0f) {
        ++first;
    }
    // A cue's first sample is zero, so it begins one before the first nonzero one. This check
    // keeps first - 1 from wrapping around. If nothing played, first equals the output size and
    // the next check fails.
    ASSERT_GT(first, 0u);
    ASSERT_GE(out.size(), first - 1 + cue.size()) << "the cue did not play";
    for (std::size_t i = 0; i < cue.size(); ++i) {
        ASSERT_EQ(out[first - 1 + i], cue[i]) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CuePlaybackTest,
                         testing::Values(CueKind::CueOn, CueKind::CueOff, CueKind::CueDropped,
                                         CueKind::CueMuted),
                         [](const auto& param_info) { return cue_name(param_info.param); });

}  // namespace
}  // namespace vesk::pipeline
