#pragma once

#include <cstdint>
#include <vector>

namespace vesk::platform {

// A bitmap kept in the program: rows top to bottom, 8 bits per channel in the order R, G, B, A, straight
// (not premultiplied) alpha.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

}  // namespace vesk::platform
