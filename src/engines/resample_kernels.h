#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::engines {

// The inner loop of the resampler: a run of consecutive outputs, each one fixed-length dot product of a
// phase's taps with a window of the history. Picked once per process from what the processor offers.
enum class ResampleKernel : std::uint8_t {
    Portable,  // plain C++, vectorised for the baseline instruction set
    Avx2Fma,   // eight outputs at a time in 256-bit registers with fused multiply-add
};

// Where the run starts and how it steps: output i + 1's window starts `step_whole` samples after output
// i's, plus one more when its phase passes `up`.
struct ResampleRun {
    const float* rows = nullptr;  // phase p's taps at rows + p * row_len, oldest sample's tap first
    std::size_t row_len = 0;      // a multiple of 8
    std::uint32_t up = 1;
    const float* history = nullptr;
    std::size_t first = 0;  // the first output's window starts at history[first]
    std::uint32_t phase = 0;
    std::size_t step_whole = 0;
    std::uint32_t step_phase = 0;
};

bool resample_kernel_available(ResampleKernel kernel);
// The fastest kernel this processor runs; decided on the first call.
ResampleKernel best_resample_kernel();

// Writes `count` outputs. Every output's value depends only on its own window and phase (never on where
// the run starts or how long it is), so the stream does not depend on how the input is cut.
void resample_run(ResampleKernel kernel, const ResampleRun& run, float* out, std::size_t count);

}  // namespace vesk::engines
