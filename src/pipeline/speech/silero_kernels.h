#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::pipeline {

// The inner loop of the speech network: a matrix of weight rows times a few input columns. Picked once
// per process from what the processor offers, as the resampler's is.
enum class VadKernel : std::uint8_t {
    Portable,  // plain C++, vectorised for the baseline instruction set
    Avx2Fma,   // 256-bit registers with fused multiply-add, several rows and columns at a time
};

bool vad_kernel_available(VadKernel kernel);
// The fastest kernel this processor runs; decided on the first call.
VadKernel best_vad_kernel();

struct VadMatrix {
    const float* weights = nullptr;  // rows * row_len, row-major; row_len a multiple of 8
    std::size_t rows = 0;
    std::size_t row_len = 0;
    const float* bias = nullptr;  // rows values, or null
};

// out[c * m.rows + r] = bias[r] + sum_i m.weights[r * row_len + i] * input[c * input_stride + i], for
// c < cols (at most 4). Inputs may overlap (input_stride < row_len).
void vad_matmul(VadKernel kernel, const VadMatrix& m, const float* input, std::size_t input_stride,
                std::size_t cols, float* out);

}  // namespace vesk::pipeline
