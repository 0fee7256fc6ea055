#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Conversions between the program's float samples and the 16-bit little-endian PCM the services speak.
namespace vesk::engines {

// Clamps to -1..1, scales by 32767 and rounds half away from zero. NaN becomes 0.
std::int16_t float_to_pcm16_sample(float sample);

// n samples -> 2n bytes, little-endian.
std::vector<std::uint8_t> float_to_pcm16(std::span<const float> samples);

// Little-endian signed 16-bit values scaled by 1/32768; an odd trailing byte is ignored.
std::vector<float> pcm16_to_float(std::span<const std::uint8_t> bytes);

}  // namespace vesk::engines
