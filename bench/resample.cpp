// Throughput and stopband rejection of our resampler against libsoxr (high quality) and the speexdsp
// resampler (default quality), on the same 10 minutes of mono float audio, one line per rate pair:
//   resample <from>-><to> ours <Ms/s> soxr <Ms/s> speex <Ms/s> | stopband ours <dB> soxr <dB> speex <dB>
// Throughput counts million input samples per second (best of three runs, 20 ms chunks). Stopband
// rejection is how far below the input tone the unwanted output lies: for a lower rate, a sine at 1.4 times
// the new Nyquist frequency and everything that comes out of it; for a higher rate, a sine at a quarter of
// the input rate and everything in the output except that sine (its images above the old Nyquist frequency).
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "engines/resampler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns a whole signal into its resampled form, fed in chunks the way a stream would be.
using Run =
    std::function<std::size_t(std::span<const float> input, std::size_t chunk, std::vector<float>* keep)>;

std::size_t run_ours(std::uint32_t from, std::uint32_t to, std::span<const float> input, std::size_t chunk,
                     std::vector<float>* keep) {
    auto resampler = vesk::engines::Resampler::create(from, to);
    std::size_t produced = 0;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
        const auto out = resampler->process(input.subspan(i, std::min(chunk, input.size() - i)));
        produced += out.size();
        if (keep != nullptr) {
            keep->insert(keep->end(), out.begin(), out.end());
        }
    }
    return produced;
}

std::size_t run_soxr(std::uint32_t from, std::uint32_t to, std::span<const float> input, std::size_t chunk,
                     std::vector<float>* keep) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) {
        std::fprintf(stderr, "soxr: %s\n", error);
        return 0;
    }
    std::vector<float> out(chunk * to / from + 64);
    std::size_t produced = 0;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
        const std::size_t n = std::min(chunk, input.size() - i);
        std::size_t used = 0;
        std::size_t done = 0;
        soxr_process(soxr, input.data() + i, n, &used, out.data(), out.size(), &done);
        produced += done;
        if (keep != nullptr) {
            keep->insert(keep->end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
        }
    }
    soxr_delete(soxr);
    return produced;
}

std::size_t run_speex(std::uint32_t from, std::uint32_t to, std::span<const float> input, std::size_t chunk,
                      std::vector<float>* keep) {
    int error = 0;
    SpeexResamplerState* st = speex_resampler_init(1, from, to, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
    std::vector<float> out(chunk * to / from + 64);
    std::size_t produced = 0;
    for (std::size_t i = 0; i < input.size();) {
        auto in_len = static_cast<spx_uint32_t>(std::min(chunk, input.size() - i));
        auto out_len = static_cast<spx_uint32_t>(out.size());
        speex_resampler_process_float(st, 0, input.data() + i, &in_len, out.data(), &out_len);
        i += in_len;
        produced += out_len;
        if (keep != nullptr) {
            keep->insert(keep->end(), out.begin(), out.begin() + out_len);
        }
    }
    speex_resampler_destroy(st);
    return produced;
}

std::vector<float> test_signal(std::uint32_t rate, std::size_t samples) {
    // Speech-band tones plus a little noise; the content does not change the cost of any of the three.
    std::vector<float> signal(samples);
    std::uint32_t lcg = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        lcg = lcg * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 0.01;
        signal[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                       0.2 * std::sin(2 * std::numbers::pi * 1800 * t) + noise);
    }
    return signal;
}

double throughput(const Run& run, std::span<const float> input, std::size_t chunk) {
    double best = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = Clock::now();
        const std::size_t produced = run(input, chunk, nullptr);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (produced == 0) {
            return 0.0;
        }
        best = std::max(best, static_cast<double>(input.size()) / seconds / 1e6);
    }
    return best;
}

std::vector<float> tone(double freq, std::uint32_t rate, std::size_t samples, double amplitude) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(amplitude *
                                    std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    }
    return out;
}

// Rejection in dB (positive: below the input tone). Looks at the steady middle of a 2 s output.
double stopband(const Run& run, std::uint32_t from, std::uint32_t to) {
    constexpr double kAmplitude = 0.5;
    const double tone_power = kAmplitude * kAmplitude / 2.0;
    const bool down = to < from;
    // 1.4 times the new Nyquist frequency: clear of the transition bands, and its alias is not 0 Hz.
    const double freq = down ? 0.7 * to : from / 4.0;
    std::vector<float> out;
    run(tone(freq, from, 2 * static_cast<std::size_t>(from), kAmplitude), from / 50, &out);
    const std::size_t skip = to / 4;
    if (out.size() < 3 * skip) {
        return 0.0;
    }
    const std::span<const float> middle(out.data() + skip, out.size() - 2 * skip);
    double unwanted = 0.0;
    if (down) {
        for (const float sample : middle) {
            const auto y = static_cast<double>(sample);
            unwanted += y * y;
        }
        unwanted /= static_cast<double>(middle.size());
    } else {
        // Least-squares fit of the tone (any phase and delay), then the power of what is left.
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        const double w = 2 * std::numbers::pi * freq / to;
        for (std::size_t i = 0; i < middle.size(); ++i) {
            const double s = std::sin(w * static_cast<double>(i));
            const double c = std::cos(w * static_cast<double>(i));
            ss += s * s, sc += s * c, cc += c * c;
            const auto y = static_cast<double>(middle[i]);
            ys += y * s, yc += y * c;
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det;
        const double b = (yc * ss - ys * sc) / det;
        for (std::size_t i = 0; i < middle.size(); ++i) {
            const double fit =
                a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
            const double r = static_cast<double>(middle[i]) - fit;
            unwanted += r * r;
        }
        unwanted /= static_cast<double>(middle.size());
    }
    return 10.0 * std::log10(tone_power / std::max(unwanted, 1e-30));
}

}  // namespace

int main() {
    struct Pair {
        std::uint32_t from;
        std::uint32_t to;
    };
    for (const Pair pair : {Pair{48000, 24000}, Pair{48000, 16000}, Pair{24000, 48000}, Pair{44100, 48000}}) {
        const auto input = test_signal(pair.from, static_cast<std::size_t>(pair.from) * 600);
        const std::size_t chunk = pair.from / 50;
        const Run ours = [&](auto in, auto c, auto keep) {
            return run_ours(pair.from, pair.to, in, c, keep);
        };
        const Run soxr = [&](auto in, auto c, auto keep) {
            return run_soxr(pair.from, pair.to, in, c, keep);
        };
        const Run speex = [&](auto in, auto c, auto keep) {
            return run_speex(pair.from, pair.to, in, c, keep);
        };
        std::printf(
            "resample %u->%u ours %.1f soxr %.1f speex %.1f | stopband ours %.1f soxr %.1f speex %.1f\n",
            pair.from, pair.to, throughput(ours, input, chunk), throughput(soxr, input, chunk),
            throughput(speex, input, chunk), stopband(ours, pair.from, pair.to),
            stopband(soxr, pair.from, pair.to), stopband(speex, pair.from, pair.to));
        std::fflush(stdout);
    }
    return 0;
}
