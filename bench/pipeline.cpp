// Processing cost of one direction's frame steps over ten minutes of speech with pauses, as a share of one
// core. Prints: pipeline-cpu outbound <percent of one core>
#include <time.h>

#include <cstdio>

#include "conversation_audio.h"
#include "frame_steps_harness.h"

namespace {

// Counts only CPU time used by the calling thread, so work done on the harness's runtime thread is
// not in the figure.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
    const auto conversation = vesk::bench::make_conversation(600.0);
    if (conversation.samples.empty()) {
        std::fprintf(stderr, "bench_pipeline: espeak-ng did not produce audio\n");
        return 1;
    }
    vesk::bench::FrameStepsHarness harness(true);
    // Integer division drops a last partial frame, so the copy below never reads past the samples.
    const std::size_t frames = conversation.samples.size() / vesk::kFrameSamples;
    std::vector<float> frame(vesk::kFrameSamples);
    double cpu = 0.0;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto* begin = conversation.samples.data() + i * vesk::kFrameSamples;
        // A fresh copy each time, because the step changes the frame in place.
        frame.assign(begin, begin + vesk::kFrameSamples);
        const double before = thread_cpu_seconds();
        harness.step(frame, i);
        cpu += thread_cpu_seconds() - before;
        // Drains after frames 63, 127 and so on, outside the timed span, so the queues stay short
        // without adding to the cost.
        if (i % 64 == 63) {
            sent += harness.drain();
        }
    }
    // Picks up what was sent since the last full group of 64.
    sent += harness.drain();
    const double audio_seconds = static_cast<double>(frames) * 0.02;
    std::fprintf(stderr, "%zu frames (%.0f s of audio, %zu utterances), %zu sent, %.3f s of CPU\n", frames,
                 audio_seconds, conversation.utterances, sent, cpu);
    // For example, 3 s of CPU over 600 s of audio prints 0.500.
    std::printf("pipeline-cpu outbound %.3f\n", cpu / audio_seconds * 100.0);
    return 0;
}
