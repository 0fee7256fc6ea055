#include "app/ui/tray_images.h"

#include <array>
#include <cmath>
#include <numbers>

namespace vesk::app {

namespace {

constexpr int kTraySize = 32;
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

// The shapes are laid out on the tray's 32-pixel grid; x and y are in that grid's units whatever the size.
constexpr float kCentre = kTraySize / 2.0f;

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

}  // namespace

platform::RgbaImage emblem_image(TrayIconState state, int size) {
    const Rgb emblem = tint(state);
    const float grid = static_cast<float>(kTraySize) / static_cast<float>(size);
    platform::RgbaImage image;
    image.width = size;
    image.height = size;
    image.pixels.assign(static_cast<std::size_t>(size * size * 4), 0);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int disc = 0;
            int mark = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const float x =
                        (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples) * grid;
                    const float y =
                        (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples) * grid;
                    if (in_disc(x, y)) {
                        ++disc;
                        mark += in_emblem(x, y) ? 1 : 0;
                    }
                }
            }
            if (disc == 0) {
                continue;
            }
            // Within the disc the emblem covers part of the navy; the disc's edge fades into transparency.
            const float m = static_cast<float>(mark) / static_cast<float>(disc);
            const float a = static_cast<float>(disc) / (kSamples * kSamples);
            const auto channel = [&](float base, float top) {
                return static_cast<std::uint8_t>(std::lround(base + (top - base) * m));
            };
            const std::size_t i = static_cast<std::size_t>((py * size + px) * 4);
            image.pixels[i] = channel(kNavy.r, emblem.r);
            image.pixels[i + 1] = channel(kNavy.g, emblem.g);
            image.pixels[i + 2] = channel(kNavy.b, emblem.b);
            image.pixels[i + 3] = static_cast<std::uint8_t>(std::lround(a * 255.0f));
        }
    }
    return image;
}

const platform::RgbaImage& tray_image(TrayIconState state) {
    static const std::array<platform::RgbaImage, 3> images = {
        emblem_image(TrayIconState::TrayOn, kTraySize), emblem_image(TrayIconState::TrayOff, kTraySize),
        emblem_image(TrayIconState::TrayAlert, kTraySize)};
    return images[static_cast<std::size_t>(state)];
}

}  // namespace vesk::app
