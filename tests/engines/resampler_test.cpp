/*
 * Exercises the streaming sample-rate converter declared in engines/resampler.h, from its filter
 * design to the samples it emits. The stream tests feed seeded noise in pieces of differing sizes
 * and compare the result with a double-precision reference or with a single-call run, once per
 * rate pair and kernel. They share a fixture whose resampler is built in SetUp, and the chunking
 * helper runs on a copy, so one test can replay the same stream several times. The remaining tests
 * check design lengths, refused rates, kernel choice, output timing and tone levels.
 */
#include "engines/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace vesk::engines {
namespace {

struct RatePair {
    std::uint32_t from;
    std::uint32_t to;
};

std::ostream& operator<<(std::ostream& os, const RatePair& p) {
    return os << p.from << "->" << p.to;
}

// The fixed seed gives the same samples on each run of a build, so a failing index can be
// reproduced. Values lie in [-1, 1), which gives the absolute tolerances used later their meaning.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (auto& x : out) {
        x = dist(gen);
    }
    return out;
}

// Taking the resampler by value advances a copy, so the caller's keeps its starting history and
// can be run again. The chunk must not be zero, or the loop would never advance. The last piece
// may be short: 3000 samples in chunks of 960 end with one of 120.
std::vector<float> in_chunks(Resampler r, const std::vector<float>& input, std::size_t chunk) {
    std::vector<float> out;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
        const auto piece = r.process(std::span(input).subspan(i, std::min(chunk, input.size() - i)));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// The textbook form of the filter: output h sums coefficient[p + kL] * input[j - k], newest first, in
// double, straight from the design's definitions. Ours may differ only by float rounding.
std::vector<double> reference(const Resampler& r, const std::vector<float>& input) {
    const std::uint64_t up = r.up_factor();
    const std::uint64_t down = r.down_factor();
    const auto& c = r.coefficients();
    // Rounds up, because an output is due as soon as its newest input exists. At 160/147, 3000
    // inputs give 480000 / 147 = 3265.3, so 3266 outputs.
    const std::uint64_t count = (input.size() * up + down - 1) / down;
    std::vector<double> out(count);
    for (std::uint64_t h = 0; h < count; ++h) {
        // Output h sits at h * down on a grid up times finer than the input; the quotient is the
        // newest input used and the remainder the phase. At 160/147, output 2 has l = 294, so j =
        // 1 and p = 134.
        const std::uint64_t l = h * down;
        const auto j = static_cast<std::int64_t>(l / up);
        const std::uint64_t p = l % up;
        double sum = 0.0;
        // The index j is signed so that j - k can drop below zero and end the sum: input before
        // the start counts as silence.
        for (std::int64_t k = 0; p + static_cast<std::uint64_t>(k) * up < c.size() && j - k >= 0; ++k) {
            sum += static_cast<double>(c[p + static_cast<std::uint64_t>(k) * up]) *
                   static_cast<double>(input[static_cast<std::size_t>(j - k)]);
        }
        out[h] = sum;
    }
    return out;
}

TEST(ResamplerTest, ZeroRateIsRefused) {
    for (const auto& [from, to] : {std::pair{0u, 48000u}, std::pair{48000u, 0u}, std::pair{0u, 0u}}) {
        const auto r = Resampler::create(from, to);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "taxas precisam ser positivas");
    }
}

// The expected factors are the rates divided by their greatest common divisor, and the expected
// length is 24 * max(up, down) + 1. For 44100 to 48000 the divisor is 300, giving 160/147 and 24 *
// 160 + 1 = 3841 taps.
struct DesignCase {
    RatePair rates;
    std::uint32_t up;
    std::uint32_t down;
    std::size_t taps;
};

class ResamplerDesign : public ::testing::TestWithParam<DesignCase> {};

TEST_P(ResamplerDesign, FactorsAndLengthFollowTheRatio) {
    const auto& c = GetParam();
    const auto r = Resampler::create(c.rates.from, c.rates.to);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->up_factor(), c.up);
    EXPECT_EQ(r->down_factor(), c.down);
    EXPECT_EQ(r->tap_count(), c.taps);
    ASSERT_EQ(r->coefficients().size(), c.taps);
    // Symmetric (linear phase) and each phase sums to about 1, so a constant passes at its level.
    const auto& co = r->coefficients();
    // The lengths are odd, so the middle tap has no partner and the halved bound leaves it out.
    for (std::size_t i = 0; i < co.size() / 2; ++i) {
        ASSERT_FLOAT_EQ(co[i], co[co.size() - 1 - i]) << i;
    }
    // Each output uses just one phase, every up-th tap starting at p, so each phase must reach 1
    // by itself; with up = 3 the whole filter sums to about 3.
    for (std::size_t p = 0; p < c.up; ++p) {
        double sum = 0.0;
        for (std::size_t i = p; i < co.size(); i += c.up) {
            sum += static_cast<double>(co[i]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-3) << "phase " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ResamplerDesign,
    ::testing::Values(DesignCase{{48000, 24000}, 1, 2, 49}, DesignCase{{24000, 48000}, 2, 1, 49},
                      DesignCase{{48000, 16000}, 1, 3, 73}, DesignCase{{16000, 48000}, 3, 1, 73},
                      DesignCase{{44100, 48000}, 160, 147, 3841}, DesignCase{{22050, 48000}, 320, 147, 7681}),
    [](const ::testing::TestParamInfo<DesignCase>& param_info) {
        // Test names accept only letters and digits here, so the "->" form of the stream operator
        // cannot be reused.
        const RatePair rates = param_info.param.rates;
        return "From" + std::to_string(rates.from) + "To" + std::to_string(rates.to);
    });

std::string_view kernel_name(ResampleKernel kernel) {
    return kernel == ResampleKernel::Avx2Fma ? "Avx2Fma" : "Portable";
}

// Every stream property on every inner loop this processor runs; the others are skipped.
class ResamplerStream : public ::testing::TestWithParam<std::tuple<RatePair, ResampleKernel>> {
  protected:
    // A skip or a fatal failure here keeps the test body from running, so a body never sees an
    // empty resampler_.
    void SetUp() override {
        const auto [rates, kernel] = GetParam();
        if (!resample_kernel_available(kernel)) {
            GTEST_SKIP() << "this processor does not run " << kernel_name(kernel);
        }
        auto made = Resampler::create(rates.from, rates.to, kernel);
        ASSERT_TRUE(made.has_value()) << made.error();
        resampler_.emplace(std::move(*made));
    }
    Resampler& resampler() { return *resampler_; }

  private:
    std::optional<Resampler> resampler_;
};

TEST_P(ResamplerStream, MatchesTheTextbookFilter) {
    const auto input = noise(3000, 7);
    const auto expected = reference(resampler(), input);
    // Chunks of 960 make the filter history cross call boundaries three times within the 3000
    // samples.
    const auto got = in_chunks(resampler(), input, 960);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], 2e-5) << "output " << i;
    }
}

TEST_P(ResamplerStream, OutputDoesNotDependOnChunking) {
    const auto input = noise(4801, 11);
    // Equality is exact, not approximate: each output must come from the same float operations
    // wherever the chunk edges fall. None of 7, 9 and 960 divides 4801, so those runs also end on
    // a short piece.
    const auto whole = in_chunks(resampler(), input, input.size());
    for (const std::size_t chunk : {1u, 7u, 9u, 960u}) {
        EXPECT_EQ(in_chunks(resampler(), input, chunk), whole) << "chunks of " << chunk;
    }
}

TEST_P(ResamplerStream, TotalOutputIsCeilOfInputTimesRatio) {
    auto& r = resampler();
    const std::uint64_t up = r.up_factor();
    const std::uint64_t down = r.down_factor();
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    const auto input = noise(1000, 3);
    // The count must hold after each call, not just at the end, and empty pieces must add nothing.
    // At 1/3, running totals of 1, 3 and 6 inputs give 1, 1 and 2 outputs.
    for (const std::size_t n : {0u, 1u, 2u, 3u, 5u, 960u, 0u, 17u, 1u}) {
        total_out += r.process(std::span(input).first(n)).size();
        total_in += n;
        ASSERT_EQ(total_out, (total_in * up + down - 1) / down) << "after " << total_in;
    }
}

// The allocation-free form (output into the caller's span) writes the same stream and says how much.
TEST_P(ResamplerStream, IntoASpanGivesTheSameStream) {
    const auto input = noise(4801, 13);
    const auto whole = in_chunks(resampler(), input, input.size());
    auto [rates, kernel] = GetParam();
    auto r = Resampler::create(rates.from, rates.to, kernel);
    ASSERT_TRUE(r.has_value());
    r->reserve(480);
    std::vector<float> got;
    // Sized for the largest piece, 480 samples, with room for rounding up: at 160/147 that is 522
    // + 2, while one call yields at most 523.
    std::vector<float> out(480 * r->up_factor() / r->down_factor() + 2, -1.0f);
    std::size_t at = 0;
    // Walks through uneven sizes 1, 7, 49, 343, 477 and so on. Because 7 and 481 share no factor,
    // n never becomes 0, which would stall the loop, and never exceeds the 480 reserved.
    for (std::size_t n = 1; at < input.size(); n = n * 7 % 481) {
        const std::size_t take = std::min(n, input.size() - at);
        const std::size_t written = r->process(std::span(input).subspan(at, take), out);
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
        at += take;
    }
    EXPECT_EQ(got, whole);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerStream,
                         ::testing::Combine(::testing::Values(RatePair{48000, 24000}, RatePair{24000, 48000},
                                                              RatePair{48000, 16000}, RatePair{16000, 48000},
                                                              RatePair{44100, 48000}, RatePair{48000, 44100},
                                                              RatePair{24000, 16000}),
                                            ::testing::Values(ResampleKernel::Portable,
                                                              ResampleKernel::Avx2Fma)),
                         [](const auto& param_info) {
                             // The kernel belongs in the name, since both kernels run each rate
                             // pair and test names must be unique.
                             const RatePair rates = std::get<0>(param_info.param);
                             return "From" + std::to_string(rates.from) + "To" + std::to_string(rates.to) +
                                    std::string(kernel_name(std::get<1>(param_info.param)));
                         });

// The processor's own word decides whether the fast loop is taken: a test machine that has it must use it.
TEST(ResamplerTest, FastKernelIsTakenWhereTheProcessorHasIt) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool avx2 = false;
    bool fma = false;
    // Where the file cannot be read, the loop does not run, both flags stay false and the test is
    // skipped.
    while (std::getline(cpuinfo, line)) {
        if (line.starts_with("flags")) {
            avx2 = line.find(" avx2") != std::string::npos;
            fma = line.find(" fma") != std::string::npos;
            break;
        }
    }
    if (!avx2 || !fma) {
        GTEST_SKIP() << "no AVX2 and FMA here";
    }
    EXPECT_EQ(best_resample_kernel(), ResampleKernel::Avx2Fma);
}

TEST(ResamplerTest, EqualRatesCopyTheInput) {
    auto r = Resampler::create(16000, 16000);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->process({}).empty());
    // The 3.0 lies outside the usual [-1, 1] range, so this also shows that equal rates do not
    // clamp.
    const std::vector<float> input{0.25f, -1.0f, 3.0f};
    EXPECT_EQ(r->process(input), input);
}

TEST(ResamplerTest, HalvingGivesHalfTheSamplesAndANegligibleFirstOne) {
    auto r = Resampler::create(48000, 24000);
    ASSERT_TRUE(r.has_value());
    std::vector<float> input(960, 0.0f);
    // With a unit impulse and factors 1/2, output h is simply coefficient 2h.
    input[0] = 1.0f;
    const auto out = r->process(input);
    ASSERT_EQ(out.size(), 480u);
    // Only input[0] reaches the first output, through the window's (almost zero) first tap.
    EXPECT_LT(std::abs(out[0]), 1e-15f);
}

TEST(ResamplerTest, OneSampleChunksHalvingYieldOutputEveryOtherCall) {
    auto r = Resampler::create(48000, 24000);
    ASSERT_TRUE(r.has_value());
    const std::vector<float> one{0.5f};
    for (int call = 0; call < 10; ++call) {
        // After n inputs the total is n / 2 rounded up: 1, 1, 2, 2, so the first call of each pair
        // yields the sample.
        EXPECT_EQ(r->process(one).size(), call % 2 == 0 ? 1u : 0u) << "call " << call;
    }
}

TEST(ResamplerTest, DoublingAConstantSettlesAtItsLevelInBothPhases) {
    auto r = Resampler::create(24000, 48000);
    ASSERT_TRUE(r.has_value());
    const auto out = r->process(std::vector<float>(200, 0.5f));
    ASSERT_EQ(out.size(), 400u);
    // Earlier outputs still mix in the silence before the stream. Even and odd indices then cover
    // the two phases.
    for (std::size_t i = r->tap_count(); i < out.size(); ++i) {
        ASSERT_NEAR(out[i], 0.5f, 3e-5f) << i;
    }
}

// A tone well below the lower Nyquist frequency keeps its level; one well above it is removed.
TEST(ResamplerTest, PassesTheBandAndRejectsAliases) {
    const auto level = [](std::uint32_t from, std::uint32_t to, double freq) {
        auto r = Resampler::create(from, to);
        std::vector<float> tone(static_cast<std::size_t>(from));
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] =
                static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / from));
        }
        const auto out = r->process(tone);
        double power = 0.0;
        // Drops a quarter at each end, leaving out the filter's start-up. Twice the mean power of
        // a sine is its amplitude squared, so an untouched tone measures 1.0.
        const std::size_t skip = out.size() / 4;
        for (std::size_t i = skip; i < out.size() - skip; ++i) {
            power += static_cast<double>(out[i]) * static_cast<double>(out[i]);
        }
        return std::sqrt(2.0 * power / static_cast<double>(out.size() - 2 * skip));
    };
    EXPECT_NEAR(level(48000, 16000, 1000.0), 1.0, 0.01);
    EXPECT_NEAR(level(48000, 24000, 4000.0), 1.0, 0.01);
    EXPECT_LT(level(48000, 16000, 14000.0), 1e-3);  // would alias to 2 kHz
    EXPECT_LT(level(48000, 24000, 20000.0), 1e-3);  // would alias to 4 kHz
}

}  // namespace
}  // namespace vesk::engines
