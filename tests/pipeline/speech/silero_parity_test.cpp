// Our Silero VAD v6 inference against the model's reference runtime: onnxruntime-web (WebAssembly) computed
// the probability of every 32 ms step of a 22 s signal (speech, silence, noise, music, speech over music,
// clicks, quiet speech) with the state carried across steps (scripts/vad-reference). Ours must give each
// step within 1e-4, on every inner loop this processor runs.
#include "pipeline/speech/silero_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pipeline/speech/silero_voice_estimator.h"
#include "pipeline/speech/vad_parity_signal.h"

namespace vesk::pipeline {
namespace {

const std::string kData = std::string(VESK_SOURCE_DIR) + "/tests/pipeline/speech/data/";

std::vector<VadKernel> kernels() {
    std::vector<VadKernel> out{VadKernel::Portable};
    if (vad_kernel_available(VadKernel::Avx2Fma)) {
        out.push_back(VadKernel::Avx2Fma);
    }
    return out;
}

std::string kernel_name(const testing::TestParamInfo<VadKernel>& info) {
    return info.param == VadKernel::Avx2Fma ? "Avx2Fma" : "Portable";
}

class SileroParityTest : public testing::TestWithParam<VadKernel> {};

TEST_P(SileroParityTest, EveryStepMatchesTheReferenceRuntime) {
    const auto signal = test::vad_parity_signal(kData);
    const auto expected = test::vad_parity_reference(kData);
    ASSERT_FALSE(signal.empty());
    ASSERT_EQ(signal.size() / SileroModel::kStepSamples, expected.size());
    SileroModel model(GetParam());
    float worst = 0.0f;
    std::size_t worst_step = 0;
    for (std::size_t s = 0; s < expected.size(); ++s) {
        const std::span<const float, SileroModel::kStepSamples> step(
            signal.data() + s * SileroModel::kStepSamples, SileroModel::kStepSamples);
        const float diff = std::fabs(model.step(step) - expected[s]);
        if (diff > worst) {
            worst = diff;
            worst_step = s;
        }
    }
    EXPECT_LE(worst, 1e-4f) << "step " << worst_step << " of " << expected.size();
    // After a reset the model is as new: the first steps come out again.
    model.reset();
    for (std::size_t s = 0; s < 3; ++s) {
        const std::span<const float, SileroModel::kStepSamples> step(
            signal.data() + s * SileroModel::kStepSamples, SileroModel::kStepSamples);
        EXPECT_NEAR(model.step(step), expected[s], 1e-4f) << "step " << s << " after reset";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SileroParityTest, testing::ValuesIn(kernels()), kernel_name);

// The 48 kHz estimator is the network fed by the resampler: a step every 512 decimated samples (3.2 calls of
// 10 ms), the newest probability in between, 0 before the first.
TEST(SileroVoiceEstimatorTest, StepsEvery512DecimatedSamplesAndHoldsTheNewest) {
    const auto signal16 = test::vad_parity_signal(kData);
    ASSERT_FALSE(signal16.empty());
    // 48 kHz input: the 16 kHz signal, each sample three times (in the 16-bit range).
    std::vector<float> input;
    for (std::size_t i = 0; i < 16000u * 4u; ++i) {
        input.insert(input.end(), 3, signal16[i] * 32768.0f);
    }
    SileroVoiceEstimator estimator;
    auto decimator = engines::Resampler::create(48'000, 16'000);
    ASSERT_TRUE(decimator);
    SileroModel model;
    std::vector<float> decimated;
    float newest = 0.0f;
    for (std::size_t call = 0; call * VoiceEstimator::kChunkSamples < input.size(); ++call) {
        const std::span<const float, VoiceEstimator::kChunkSamples> chunk(
            input.data() + call * VoiceEstimator::kChunkSamples, VoiceEstimator::kChunkSamples);
        std::vector<float> scaled(chunk.begin(), chunk.end());
        for (float& s : scaled) {
            s /= 32768.0f;
        }
        const auto more = decimator->process(scaled);
        decimated.insert(decimated.end(), more.begin(), more.end());
        if (decimated.size() >= SileroModel::kStepSamples) {
            newest = model.step(std::span<const float, SileroModel::kStepSamples>(decimated.data(),
                                                                                  SileroModel::kStepSamples));
            decimated.erase(decimated.begin(), decimated.begin() + SileroModel::kStepSamples);
        }
        ASSERT_EQ(estimator.process(chunk), newest) << "call " << call;
        ASSERT_EQ(estimator.steps(), (call + 1) * 160 / SileroModel::kStepSamples) << "call " << call;
    }
}

}  // namespace
}  // namespace vesk::pipeline
