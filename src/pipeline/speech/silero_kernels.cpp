/*
 * Computes bias plus weight-row dot products for up to four input columns, either in plain C++ or
 * with AVX2 and FMA intrinsics on x86. Callers pick a kernel once with best_vad_kernel and hand it
 * to vad_matmul, which dispatches without asking the processor again, so Avx2Fma may be passed
 * only where vad_kernel_available returns true for it. Both paths fill out column by column in the
 * same layout. Their sums are rounded in a different order, so results can differ in the last
 * bits.
 */
#include "pipeline/speech/silero_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VESK_VAD_X86 1
#endif

namespace vesk::pipeline {
namespace {

// Independent partial sums: lets the compiler keep them in vector registers without reassociating a
// single sum (which it may not do without -ffast-math).
constexpr std::size_t kLanes = 8;

// Reads eight values per pass with no tail loop, so n must be a multiple of 8. A row of 392 takes
// 49 passes.
float dot(const float* __restrict w, const float* __restrict x, std::size_t n) {
    float acc[kLanes] = {};
    for (std::size_t i = 0; i < n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            acc[k] += w[i + k] * x[i + k];
        }
    }
    // With s0 = acc[0] + acc[4] and so on, this adds (s0 + s1) + (s2 + s3), while hsum adds (s0 +
    // s2) + (s1 + s3).
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

void matmul_portable(const VadMatrix& m, const float* input, std::size_t stride, std::size_t cols,
                     float* out) {
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t r = 0; r < m.rows; ++r) {
            const float b = m.bias ? m.bias[r] : 0.0f;
            out[c * m.rows + r] = b + dot(m.weights + r * m.row_len, input + c * stride, m.row_len);
        }
    }
}

#ifdef VESK_VAD_X86

// Folds the upper four lanes onto the lower four, then the upper pair onto the lower pair, then
// lane 1 onto lane 0.
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 0x55)));
}

// R rows by C columns at once: every weight load serves C columns and every input load R rows, with
// R * C independent accumulators to hide the multiply-add latency.
template <std::size_t R, std::size_t C>
__attribute__((target("avx2,fma"))) void block(const VadMatrix& m, std::size_t row, const float* input,
                                               std::size_t stride, float* out) {
    __m256 acc[R][C];
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            acc[r][c] = _mm256_setzero_ps();
        }
    }
    const float* w = m.weights + row * m.row_len;
    for (std::size_t i = 0; i < m.row_len; i += kLanes) {
        __m256 x[C];
        for (std::size_t c = 0; c < C; ++c) {
            x[c] = _mm256_loadu_ps(input + c * stride + i);
        }
        for (std::size_t r = 0; r < R; ++r) {
            // An aligned load: weights must start on a 32-byte boundary, and a row_len that is a
            // multiple of 8 floats keeps the later rows on one too. Input columns get unaligned
            // loads because their stride may be any number.
            const __m256 wr = _mm256_load_ps(w + r * m.row_len + i);
            for (std::size_t c = 0; c < C; ++c) {
                acc[r][c] = _mm256_fmadd_ps(wr, x[c], acc[r][c]);
            }
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        const float b = m.bias ? m.bias[row + r] : 0.0f;
        for (std::size_t c = 0; c < C; ++c) {
            out[c * m.rows + row + r] = b + hsum(acc[r][c]);
        }
    }
}

// Rows left over after the blocks of R go one at a time: 128 rows in threes make 42 blocks and two
// single rows.
template <std::size_t R, std::size_t C>
__attribute__((target("avx2,fma"))) void rows_in_blocks(const VadMatrix& m, const float* input,
                                                        std::size_t stride, float* out) {
    std::size_t row = 0;
    for (; row + R <= m.rows; row += R) {
        block<R, C>(m, row, input, stride, out);
    }
    for (; row < m.rows; ++row) {
        block<1, C>(m, row, input, stride, out);
    }
}

__attribute__((target("avx2,fma"))) void matmul_avx2(const VadMatrix& m, const float* input,
                                                     std::size_t stride, std::size_t cols, float* out) {
    // Each shape fits the 16 vector registers of x86-64: 2 by 4 needs 8 accumulators, 4 inputs and
    // 1 weight, 13 in all. The default case computes four columns whatever cols says, so it must
    // be reached with 4.
    switch (cols) {
        case 1:
            rows_in_blocks<8, 1>(m, input, stride, out);
            break;
        case 2:
            rows_in_blocks<4, 2>(m, input, stride, out);
            break;
        case 3:
            rows_in_blocks<3, 3>(m, input, stride, out);
            break;
        default:
            rows_in_blocks<2, 4>(m, input, stride, out);
            break;
    }
}

#endif

}  // namespace

bool vad_kernel_available(VadKernel kernel) {
    switch (kernel) {
        case VadKernel::Portable:
            return true;
        case VadKernel::Avx2Fma:
#ifdef VESK_VAD_X86
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
            return false;
#endif
    }
    return false;
}

VadKernel best_vad_kernel() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const VadKernel best =
        vad_kernel_available(VadKernel::Avx2Fma) ? VadKernel::Avx2Fma : VadKernel::Portable;
    return best;
}

void vad_matmul(VadKernel kernel, const VadMatrix& m, const float* input, std::size_t input_stride,
                std::size_t cols, float* out) {
#ifdef VESK_VAD_X86
    if (kernel == VadKernel::Avx2Fma) {
        matmul_avx2(m, input, input_stride, cols, out);
        return;
    }
#endif
    (void)kernel;
    matmul_portable(m, input, input_stride, cols, out);
}

}  // namespace vesk::pipeline
