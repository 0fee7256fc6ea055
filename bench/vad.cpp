// The neural speech detector's cost and its agreement with the reference runtime: microseconds per network
// step (32 ms of audio), per 10 ms call of the 48 kHz estimator (decimation included, steps amortised), and
// the largest difference from onnxruntime-web's probabilities over the parity signal.
// Prints: vad step <us> per 32 ms step, <us> per 10 ms call, parity max |dp| <x>
// and one such line per inner loop this processor runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "../tests/pipeline/speech/vad_parity_signal.h"
#include "pipeline/speech/silero_voice_estimator.h"

namespace {

using vesk::pipeline::SileroModel;
using vesk::pipeline::SileroVoiceEstimator;
using vesk::pipeline::VadKernel;
using vesk::pipeline::VoiceEstimator;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStep = SileroModel::kStepSamples;

std::span<const float, kStep> step_at(const std::vector<float>& signal, std::size_t s) {
    return std::span<const float, kStep>(signal.data() + s * kStep, kStep);
}

float parity(VadKernel kernel, const std::vector<float>& signal, const std::vector<float>& expected) {
    SileroModel model(kernel);
    float worst = 0.0f;
    for (std::size_t s = 0; s < expected.size(); ++s) {
        worst = std::max(worst, std::fabs(model.step(step_at(signal, s)) - expected[s]));
    }
    return worst;
}

// The median of several passes over the signal, in microseconds per step.
double step_us(VadKernel kernel, const std::vector<float>& signal) {
    const std::size_t steps = signal.size() / kStep;
    std::vector<double> passes;
    float sink = 0.0f;
    for (int pass = 0; pass < 7; ++pass) {
        SileroModel model(kernel);
        const auto t0 = Clock::now();
        for (std::size_t s = 0; s < steps; ++s) {
            sink += model.step(step_at(signal, s));
        }
        passes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                         static_cast<double>(steps));
    }
    std::sort(passes.begin(), passes.end());
    if (sink < 0.0f) {
        std::puts("");
    }
    return passes[passes.size() / 2];
}

double call_us(VadKernel kernel, const std::vector<float>& signal16) {
    // 48 kHz in the 16-bit range: each 16 kHz sample three times.
    std::vector<float> input;
    input.reserve(signal16.size() * 3);
    for (const float s : signal16) {
        input.insert(input.end(), 3, s * 32768.0f);
    }
    const std::size_t calls = input.size() / VoiceEstimator::kChunkSamples;
    std::vector<double> passes;
    float sink = 0.0f;
    for (int pass = 0; pass < 7; ++pass) {
        SileroVoiceEstimator estimator(kernel);
        const auto t0 = Clock::now();
        for (std::size_t c = 0; c < calls; ++c) {
            sink += estimator.process(std::span<const float, VoiceEstimator::kChunkSamples>(
                input.data() + c * VoiceEstimator::kChunkSamples, VoiceEstimator::kChunkSamples));
        }
        passes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                         static_cast<double>(calls));
    }
    std::sort(passes.begin(), passes.end());
    if (sink < 0.0f) {
        std::puts("");
    }
    return passes[passes.size() / 2];
}

}  // namespace

int main() {
    const std::string data = std::string(VESK_SOURCE_DIR) + "/tests/pipeline/speech/data/";
    const auto signal = vesk::pipeline::test::vad_parity_signal(data);
    const auto expected = vesk::pipeline::test::vad_parity_reference(data);
    if (signal.empty() || expected.size() != signal.size() / kStep) {
        std::fprintf(stderr, "bench_vad: parity signal or reference missing under %s\n", data.c_str());
        return 1;
    }
    const VadKernel best = vesk::pipeline::best_vad_kernel();
    std::printf("vad step %.1f per 32 ms step, %.2f per 10 ms call, parity max |dp| %.2g\n",
                step_us(best, signal), call_us(best, signal),
                static_cast<double>(parity(best, signal, expected)));
    for (const VadKernel k : {VadKernel::Portable, VadKernel::Avx2Fma}) {
        if (!vesk::pipeline::vad_kernel_available(k)) {
            continue;
        }
        std::printf("  %s: vad step %.1f per 32 ms step, %.2f per 10 ms call, parity max |dp| %.2g\n",
                    k == VadKernel::Avx2Fma ? "avx2-fma" : "portable", step_us(k, signal), call_us(k, signal),
                    static_cast<double>(parity(k, signal, expected)));
    }
    return 0;
}
