/*
 * Decodes the clips to integers in the 16-bit range, strings silence, noise, speech, chords,
 * clicks and a quiet repeat together at 16 kHz, and scales to floats only at the end. The order of
 * the segments must stay: the noise generator carries its state from one call to the next, and the
 * stored probabilities belong to this exact sequence. A clip or reference file that cannot be
 * opened gives an empty vector, not an error.
 */
#pragma once

// The parity signal of the speech network (header only, so the benchmark can use it too): the samples
// scripts/vad-reference/signal.mjs builds, from the two speech clips in this folder's data/, and the
// probabilities the reference runtime computed for them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace vesk::pipeline::test {

inline std::vector<std::int32_t> read_mulaw(const std::string& dir, const std::string& name) {
    std::ifstream in(dir + name, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::int32_t> out;
    for (const unsigned char b : bytes) {
        // Mu-law bytes are stored inverted: sign, 3-bit exponent, 4-bit mantissa. The bias 0x84 is
        // added before the shift and taken off after it, so 0xff gives 0 and 0x00 gives 132 - (252
        // << 7) = -32124.
        const int u = ~b & 0xff;
        const int magnitude = (((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
        out.push_back((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
    }
    return out;
}

// The samples of scripts/vad-reference/signal.mjs, step for step, in -1..1 (`dir` holds the clips).
inline std::vector<float> vad_parity_signal(const std::string& dir) {
    const auto pt = read_mulaw(dir, "vad_parity_pt.ul");
    const auto en = read_mulaw(dir, "vad_parity_en.ul");
    if (pt.empty() || en.empty()) {
        return {};
    }
    std::vector<std::int32_t> out;
    std::uint32_t seed = 12345;
    const auto noise = [&](int count, int shift) {
        for (int i = 0; i < count; ++i) {
            // Unsigned wraparound is the generator's modulus. The top 16 bits, centred on zero,
            // span -32768..32767; a shift of 6 leaves -512..511, a shift of 2 leaves -8192..8191.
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
        // Halves round upward: -2.5 becomes -2, where std::round would give -3.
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
        // A click every quarter second: 100 samples of alternating sign that decay from 20000,
        // -19025 onwards, then silence.
        const int k = i % 4000;
        out.push_back(k < 100 ? static_cast<std::int32_t>(std::floor(20000.0 * std::exp(-k / 20.0) + 0.5)) *
                                    (k % 2 != 0 ? -1 : 1)
                              : 0);
    }
    for (const auto s : en) {
        out.push_back(s >> 3);
    }
    // Both conditions must hold: 352000 samples are 687.5 blocks of 512, so a shorter signal ends
    // at 352256.
    while (out.size() % 512u != 0 || out.size() < 22u * 16000u) {
        out.push_back(0);
    }
    std::vector<float> samples;
    samples.reserve(out.size());
    for (const auto s : out) {
        samples.push_back(static_cast<float>(s) / 32768.0f);
    }
    return samples;
}

// The reference runtime's probability of every step.
inline std::vector<float> vad_parity_reference(const std::string& dir) {
    std::ifstream in(dir + "vad_parity_reference.txt");
    std::vector<float> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(std::stof(line));
        }
    }
    return out;
}

}  // namespace vesk::pipeline::test
