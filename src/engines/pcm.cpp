/*
 * Stateless conversion of audio samples to two-byte PCM and back; a round trip shrinks values
 * slightly because the scales differ: 1.0 becomes 32767, which reads back as 32767/32768.
 */
#include "engines/pcm.h"

#include <algorithm>
#include <cmath>

namespace vesk::engines {

std::int16_t float_to_pcm16_sample(float sample) {
    // NaN would pass through std::clamp unchanged, and converting it to an integer is undefined.
    if (std::isnan(sample)) {
        return 0;
    }
    // The product of a float and 32767 is exact in double, so rounding sees the true value.
    const double scaled = static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0;
    const double rounded = std::round(scaled);  // half away from zero
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

std::vector<std::uint8_t> float_to_pcm16(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned, so the shift below brings in no sign bits: -2 is 0xFFFE, stored as FE FF.
        const auto v = static_cast<std::uint16_t>(float_to_pcm16_sample(samples[i]));
        bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFFu);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return bytes;
}

std::vector<float> pcm16_to_float(std::span<const std::uint8_t> bytes) {
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        // The signed cast restores the sign: bytes 00 80 give 0x8000, hence -32768 and exactly
        // -1.0.
        samples[i] = static_cast<float>(static_cast<std::int16_t>(v)) * (1.0f / 32768.0f);
    }
    return samples;
}

}  // namespace vesk::engines
