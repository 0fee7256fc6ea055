/*
 * Draws the tray icons in memory, without image files. Each pixel is sampled at 16 points; the
 * share inside the disc gives its opacity, and the share of those inside the emblem gives its mix
 * of navy and state colour. The first request draws all the states, and later ones only look the
 * image up.
 */
#include "app/ui/tray_images.h"

#include <array>
#include <cmath>
#include <numbers>

namespace vesk::app {

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

struct Rgb {
    float r, g, b;
};

constexpr Rgb kNavy{9, 15, 27};

Rgb tint(TrayIconState state) {
    switch (state) {
        case TrayIconState::TrayOn:
            return {0, 176, 208};
        case TrayIconState::TrayOff:
            return {128, 144, 160};
        case TrayIconState::TrayAlert:
            return {224, 48, 48};
    }
    // Reached only for a value outside the enumeration, which is drawn like "off".
    return {128, 144, 160};
}

constexpr float kCentre = kSize / 2.0f;

bool in_disc(float x, float y) {
    const float dx = x - kCentre;
    const float dy = y - kCentre;
    // Comparing squares avoids a root. The radius of 15.5 leaves half a pixel between the disc and
    // the edge of the 32-pixel image.
    return dx * dx + dy * dy <= 15.5f * 15.5f;
}

// The emblem: a dot in the middle and, on each side, two arcs opening outwards like sound waves.
bool in_emblem(float x, float y) {
    const float dx = x - kCentre;
    const float dy = y - kCentre;
    const float r = std::sqrt(dx * dx + dy * dy);
    if (r <= 4.5f) {
        return true;
    }
    const float angle = std::atan2(std::abs(dy), std::abs(dx));  // 0 along the horizontal, either side
    // The absolute values fold all four quadrants into one, so this single test keeps the arcs
    // within 45 degrees of the horizontal on both sides.
    if (angle > std::numbers::pi_v<float> / 4.0f) {
        return false;
    }
    // Two rings 1.8 pixels thick; the outer one ends at 12.6, well inside the disc.
    return (r >= 7.0f && r <= 8.8f) || (r >= 10.8f && r <= 12.6f);
}

platform::RgbaImage draw(TrayIconState state) {
    const Rgb emblem = tint(state);
    platform::RgbaImage image;
    image.width = kSize;
    image.height = kSize;
    image.pixels.assign(static_cast<std::size_t>(kSize * kSize * 4), 0);
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            int disc = 0;
            int mark = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Samples sit at the centres of a 4 x 4 grid: in pixel 0 they are at 0.125,
                    // 0.375, 0.625 and 0.875.
                    const float x = static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples;
                    const float y = static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples;
                    if (in_disc(x, y)) {
                        ++disc;
                        mark += in_emblem(x, y) ? 1 : 0;
                    }
                }
            }
            // Such a pixel stays fully transparent from the initial fill, and skipping it also
            // avoids dividing by zero below.
            if (disc == 0) {
                continue;
            }
            // Within the disc the emblem covers part of the navy; the disc's edge fades into transparency.
            const float m = static_cast<float>(mark) / static_cast<float>(disc);
            // With 8 of 16 samples in the disc and 4 of those in the emblem, a is 0.5 and alpha
            // 128; m is also 0.5, so red for "off" is 9 + 119 * 0.5, rounded to 69. Colour is not
            // multiplied by alpha.
            const float a = static_cast<float>(disc) / (kSamples * kSamples);
            const auto channel = [&](float base, float top) {
                return static_cast<std::uint8_t>(std::lround(base + (top - base) * m));
            };
            const std::size_t i = static_cast<std::size_t>((py * kSize + px) * 4);
            image.pixels[i] = channel(kNavy.r, emblem.r);
            image.pixels[i + 1] = channel(kNavy.g, emblem.g);
            image.pixels[i + 2] = channel(kNavy.b, emblem.b);
            image.pixels[i + 3] = static_cast<std::uint8_t>(std::lround(a * 255.0f));
        }
    }
    return image;
}

}  // namespace

const platform::RgbaImage& tray_image(TrayIconState state) {
    // The order must match the enumerators, since the state is used as the index. The static array
    // lives until the program ends, so the returned reference stays valid.
    static const std::array<platform::RgbaImage, 3> images = {
        draw(TrayIconState::TrayOn), draw(TrayIconState::TrayOff), draw(TrayIconState::TrayAlert)};
    return images[static_cast<std::size_t>(state)];
}

}  // namespace vesk::app
