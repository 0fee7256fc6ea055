// Our Silero VAD v6 inference against the model's reference runtime: onnxruntime-web (WebAssembly) computed
// the probability of every 32 ms step of a 22 s signal (speech, silence, noise, music, speech over music,
// clicks, quiet speech) with the state carried across steps (scripts/vad-reference). Ours must give each
// step within 1e-4, on every inner loop this processor runs.
#include "pipeline/speech/silero_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "pipeline/speech/silero_voice_estimator.h"

namespace vesk::pipeline {
namespace {

const std::string kData = std::string(VESK_SOURCE_DIR) + "/tests/pipeline/speech/data/";

std::vector<std::int32_t> read_mulaw(const std::string& name) {
    std::ifstream in(kData + name, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::int32_t> out;
    for (const unsigned char b : bytes) {
        const int u = ~b & 0xff;
        const int magnitude = (((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
        out.push_back((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
    }
    return out;
}

// The samples of scripts/vad-reference/signal.mjs, step for step.
std::vector<float> parity_signal() {
    const auto pt = read_mulaw("vad_parity_pt.ul");
    const auto en = read_mulaw("vad_parity_en.ul");
    if (pt.empty() || en.empty()) {
        return {};
    }
    std::vector<std::int32_t> out;
    std::uint32_t seed = 12345;
    const auto noise = [&](int count, int shift) {
        for (int i = 0; i < count; ++i) {
            seed = seed * 1664525u + 1013904223u;
            out.push_back((static_cast<std::int32_t>(seed >> 16) - 32768) >> shift);
        }
    };
    const double chords[4][3] = {
        {261.63, 329.63, 392.0}, {220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {196.0, 246.94, 293.66}};
    const auto music = [&](int i) {
        double sum = 0.0;
        for (const double f : chords[(i / 8000) % 4]) {
            sum += 3000.0 * std::sin((2.0 * std::numbers::pi * f * i) / 16000.0) +
                   1000.0 * std::sin((4.0 * std::numbers::pi * f * i) / 16000.0);
        }
        return static_cast<std::int32_t>(std::floor(sum + 0.5));
    };
    out.insert(out.end(), 8000, 0);
    out.insert(out.end(), pt.begin(), pt.end());
    noise(16000, 6);
    noise(48000, 2);
    out.insert(out.end(), en.begin(), en.end());
    out.insert(out.end(), 16000, 0);
    for (int i = 0; i < 64000; ++i) {
        out.push_back(music(i));
    }
    for (std::size_t i = 0; i < pt.size(); ++i) {
        out.push_back(std::clamp(music(static_cast<int>(i)) + (pt[i] >> 1), -32768, 32767));
    }
    for (int i = 0; i < 32000; ++i) {
        const int k = i % 4000;
        out.push_back(k < 100 ? static_cast<std::int32_t>(std::floor(20000.0 * std::exp(-k / 20.0) + 0.5)) *
                                    (k % 2 != 0 ? -1 : 1)
                              : 0);
    }
    for (const auto s : en) {
        out.push_back(s >> 3);
    }
    while (out.size() % SileroModel::kStepSamples != 0 || out.size() < 22u * 16000u) {
        out.push_back(0);
    }
    std::vector<float> samples;
    samples.reserve(out.size());
    for (const auto s : out) {
        samples.push_back(static_cast<float>(s) / 32768.0f);
    }
    return samples;
}

std::vector<float> reference() {
    std::ifstream in(kData + "vad_parity_reference.txt");
    std::vector<float> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(std::stof(line));
        }
    }
    return out;
}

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
    const auto signal = parity_signal();
    const auto expected = reference();
    ASSERT_FALSE(signal.empty());
    ASSERT_EQ(signal.size() / SileroModel::kStepSamples, expected.size());
    SileroModel model(GetParam());
    float worst = 0.0f;
    std::size_t worst_step = 0;
    for (std::size_t s = 0; s < expected.size(); ++s) {
        const std::span<const float, SileroModel::kStepSamples> step(signal.data() + s * SileroModel::kStepSamples,
                                                                     SileroModel::kStepSamples);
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
        const std::span<const float, SileroModel::kStepSamples> step(signal.data() + s * SileroModel::kStepSamples,
                                                                     SileroModel::kStepSamples);
        EXPECT_NEAR(model.step(step), expected[s], 1e-4f) << "step " << s << " after reset";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SileroParityTest, testing::ValuesIn(kernels()), kernel_name);

// The 48 kHz estimator is the network fed by the resampler: a step every 512 decimated samples (3.2 calls of
// 10 ms), the newest probability in between, 0 before the first.
TEST(SileroVoiceEstimatorTest, StepsEvery512DecimatedSamplesAndHoldsTheNewest) {
    const auto signal16 = parity_signal();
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
