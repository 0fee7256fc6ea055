#include "engines/resample_kernels.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VESK_RESAMPLE_X86 1
#endif

namespace vesk::engines {
namespace {

// Independent partial sums per output: lets the compiler keep them in vector registers without
// reassociating a single sum (which it may not do without -ffast-math).
constexpr std::size_t kLanes = 8;

float dot(const float* __restrict coeffs, const float* __restrict samples, std::size_t n) {
    float acc[kLanes] = {};
    for (std::size_t i = 0; i < n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            acc[k] += coeffs[i + k] * samples[i + k];
        }
    }
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Moves (first, phase) on to the next output.
inline void step(const ResampleRun& run, std::size_t& first, std::uint32_t& phase) {
    first += run.step_whole;
    phase += run.step_phase;
    if (phase >= run.up) {
        phase -= run.up;
        ++first;
    }
}

void run_portable(const ResampleRun& run, float* out, std::size_t count) {
    std::size_t first = run.first;
    std::uint32_t phase = run.phase;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = dot(run.rows + phase * run.row_len, run.history + first, run.row_len);
        step(run, first, phase);
    }
}

#ifdef VESK_RESAMPLE_X86

// Eight accumulators, one per output, summed across their lanes in one go: the sum of output i is
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) over its lanes a, whichever lane of the group it is in.
__attribute__((target("avx2,fma"))) inline __m256 lane_sums(__m256 a0, __m256 a1, __m256 a2, __m256 a3,
                                                            __m256 a4, __m256 a5, __m256 a6, __m256 a7) {
    const __m256 t0 = _mm256_hadd_ps(a0, a1);
    const __m256 t1 = _mm256_hadd_ps(a2, a3);
    const __m256 t2 = _mm256_hadd_ps(a4, a5);
    const __m256 t3 = _mm256_hadd_ps(a6, a7);
    const __m256 u0 = _mm256_hadd_ps(t0, t1);
    const __m256 u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// Eight outputs with their own taps and windows (any ratio).
__attribute__((target("avx2,fma"))) inline __m256 group8(const std::array<const float*, 8>& rows,
                                                         const std::array<const float*, 8>& samples,
                                                         std::size_t len) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    __m256 a4 = _mm256_setzero_ps();
    __m256 a5 = _mm256_setzero_ps();
    __m256 a6 = _mm256_setzero_ps();
    __m256 a7 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < len; k += kLanes) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[0] + k), _mm256_loadu_ps(samples[0] + k), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[1] + k), _mm256_loadu_ps(samples[1] + k), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[2] + k), _mm256_loadu_ps(samples[2] + k), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[3] + k), _mm256_loadu_ps(samples[3] + k), a3);
        a4 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[4] + k), _mm256_loadu_ps(samples[4] + k), a4);
        a5 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[5] + k), _mm256_loadu_ps(samples[5] + k), a5);
        a6 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[6] + k), _mm256_loadu_ps(samples[6] + k), a6);
        a7 = _mm256_fmadd_ps(_mm256_loadu_ps(rows[7] + k), _mm256_loadu_ps(samples[7] + k), a7);
    }
    return lane_sums(a0, a1, a2, a3, a4, a5, a6, a7);
}

// Eight outputs of a whole-number reduction: one row of taps, windows `stride` samples apart.
__attribute__((target("avx2,fma"))) inline __m256 group8_one_row(const float* row, const float* s,
                                                                 std::size_t stride, std::size_t len) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    __m256 a4 = _mm256_setzero_ps();
    __m256 a5 = _mm256_setzero_ps();
    __m256 a6 = _mm256_setzero_ps();
    __m256 a7 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < len; k += kLanes) {
        const __m256 c = _mm256_loadu_ps(row + k);
        const float* p = s + k;
        a0 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p), a0);
        a1 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + stride), a1);
        a2 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + 2 * stride), a2);
        a3 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + 3 * stride), a3);
        a4 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + 4 * stride), a4);
        a5 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + 5 * stride), a5);
        a6 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + 6 * stride), a6);
        a7 = _mm256_fmadd_ps(c, _mm256_loadu_ps(p + 7 * stride), a7);
    }
    return lane_sums(a0, a1, a2, a3, a4, a5, a6, a7);
}

// Eight outputs of a doubling that starts on phase 0: four consecutive windows, each with both rows.
__attribute__((target("avx2,fma"))) inline __m256 group8_doubling(const float* row0, const float* row1,
                                                                  const float* s, std::size_t len) {
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps();
    __m256 a3 = _mm256_setzero_ps();
    __m256 a4 = _mm256_setzero_ps();
    __m256 a5 = _mm256_setzero_ps();
    __m256 a6 = _mm256_setzero_ps();
    __m256 a7 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < len; k += kLanes) {
        const __m256 c0 = _mm256_loadu_ps(row0 + k);
        const __m256 c1 = _mm256_loadu_ps(row1 + k);
        const __m256 x0 = _mm256_loadu_ps(s + k);
        const __m256 x1 = _mm256_loadu_ps(s + k + 1);
        const __m256 x2 = _mm256_loadu_ps(s + k + 2);
        const __m256 x3 = _mm256_loadu_ps(s + k + 3);
        a0 = _mm256_fmadd_ps(c0, x0, a0);
        a1 = _mm256_fmadd_ps(c1, x0, a1);
        a2 = _mm256_fmadd_ps(c0, x1, a2);
        a3 = _mm256_fmadd_ps(c1, x1, a3);
        a4 = _mm256_fmadd_ps(c0, x2, a4);
        a5 = _mm256_fmadd_ps(c1, x2, a5);
        a6 = _mm256_fmadd_ps(c0, x3, a6);
        a7 = _mm256_fmadd_ps(c1, x3, a7);
    }
    return lane_sums(a0, a1, a2, a3, a4, a5, a6, a7);
}

// Up to eight outputs of any ratio from (first, phase) on, which it moves past them. A short group
// repeats its first output in the unused lanes and keeps only its own.
__attribute__((target("avx2,fma"))) void any_group(const ResampleRun& run, std::size_t& first,
                                                   std::uint32_t& phase, float* out, std::size_t n) {
    std::array<const float*, 8> rows{};
    std::array<const float*, 8> samples{};
    for (std::size_t i = 0; i < 8; ++i) {
        if (i < n) {
            rows[i] = run.rows + phase * run.row_len;
            samples[i] = run.history + first;
            step(run, first, phase);
        } else {
            rows[i] = rows[0];
            samples[i] = samples[0];
        }
    }
    const __m256 sums = group8(rows, samples, run.row_len);
    if (n == 8) {
        _mm256_storeu_ps(out, sums);
    } else {
        alignas(32) float tail[8];
        _mm256_store_ps(tail, sums);
        std::copy_n(tail, n, out);
    }
}

// Every lane of every group computes its output the same way, so the shortcuts below (which only save
// loads and bookkeeping) give exactly what any_group gives.
__attribute__((target("avx2,fma"))) void run_avx2(const ResampleRun& run, float* out, std::size_t count) {
    std::size_t first = run.first;
    std::uint32_t phase = run.phase;
    std::size_t done = 0;
    if (run.up == 1) {
        for (; count - done >= 8; done += 8) {
            _mm256_storeu_ps(out + done,
                             group8_one_row(run.rows, run.history + first, run.step_whole, run.row_len));
            first += 8 * run.step_whole;
        }
    } else if (run.up == 2 && run.step_whole == 0) {
        if (phase == 1 && done < count) {
            any_group(run, first, phase, out + done, 1);
            ++done;
        }
        for (; count - done >= 8; done += 8) {
            _mm256_storeu_ps(out + done, group8_doubling(run.rows, run.rows + run.row_len,
                                                         run.history + first, run.row_len));
            first += 4;
        }
    }
    for (; done < count;) {
        const std::size_t n = std::min<std::size_t>(8, count - done);
        any_group(run, first, phase, out + done, n);
        done += n;
    }
}

#endif

}  // namespace

bool resample_kernel_available(ResampleKernel kernel) {
    switch (kernel) {
        case ResampleKernel::Portable:
            return true;
        case ResampleKernel::Avx2Fma:
#ifdef VESK_RESAMPLE_X86
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
            return false;
#endif
    }
    return false;
}

ResampleKernel best_resample_kernel() {
    static const ResampleKernel best = resample_kernel_available(ResampleKernel::Avx2Fma)
                                           ? ResampleKernel::Avx2Fma
                                           : ResampleKernel::Portable;
    return best;
}

void resample_run(ResampleKernel kernel, const ResampleRun& run, float* out, std::size_t count) {
#ifdef VESK_RESAMPLE_X86
    if (kernel == ResampleKernel::Avx2Fma) {
        run_avx2(run, out, count);
        return;
    }
#endif
    (void)kernel;
    run_portable(run, out, count);
}

}  // namespace vesk::engines
