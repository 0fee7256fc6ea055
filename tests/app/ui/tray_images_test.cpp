#include "app/ui/tray_images.h"
#include "support/case_name.h"

#include <gtest/gtest.h>
#include <string>

namespace vesk::app {
namespace {

struct Tint {
    const char* name;
    TrayIconState state;
    std::uint8_t r, g, b;
};

class TrayImageTest : public ::testing::TestWithParam<Tint> {};

TEST_P(TrayImageTest, NavyDiscWithTheStateTintInTheMiddle) {
    const platform::RgbaImage& image = tray_image(GetParam().state);
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    ASSERT_EQ(image.pixels.size(), 4096U);
    // Pixels lie row by row, four bytes each in the order red, green, blue, alpha: (16, 4) starts
    // at byte (4 * 32 + 16) * 4 = 576. The size checks above must stop the test first, or a
    // smaller image would be read out of bounds.
    const auto pixel = [&](int x, int y) {
        return &image.pixels[static_cast<std::size_t>((y * 32 + x) * 4)];
    };
    const std::uint8_t* centre = pixel(16, 16);
    EXPECT_EQ(centre[0], GetParam().r);
    EXPECT_EQ(centre[1], GetParam().g);
    EXPECT_EQ(centre[2], GetParam().b);
    EXPECT_EQ(centre[3], 255);
    // Corners are transparent; between the dot and the arcs the disc shows navy.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(31, 31)[3], 0);
    const std::uint8_t* disc = pixel(16, 4);
    EXPECT_EQ(disc[0], 9);
    EXPECT_EQ(disc[1], 15);
    EXPECT_EQ(disc[2], 27);
    EXPECT_EQ(disc[3], 255);
    // The arcs beside the dot carry the tint too.
    const std::uint8_t* arc = pixel(16 + 7, 16);
    EXPECT_EQ(arc[0], GetParam().r);
    EXPECT_EQ(arc[2], GetParam().b);
}

INSTANTIATE_TEST_SUITE_P(States, TrayImageTest,
                         ::testing::Values(Tint{"On", TrayIconState::TrayOn, 0, 176, 208},
                                           Tint{"Off", TrayIconState::TrayOff, 128, 144, 160},
                                           Tint{"Alert", TrayIconState::TrayAlert, 224, 48, 48}),
                         vesk::test::name_field);

// The desktop's icon is the same drawing at another size: the shapes scale, the 32-pixel one is the tray's.
TEST(EmblemImageTest, LargerRenderingKeepsTheShapesInPlace) {
    EXPECT_EQ(emblem_image(TrayIconState::TrayOn, 32).pixels, tray_image(TrayIconState::TrayOn).pixels);
    const platform::RgbaImage image = emblem_image(TrayIconState::TrayOn, 128);
    ASSERT_EQ(image.width, 128);
    ASSERT_EQ(image.pixels.size(), 128U * 128U * 4U);
    const auto pixel = [&](int x, int y) {
        return &image.pixels[static_cast<std::size_t>((y * 128 + x) * 4)];
    };
    EXPECT_EQ(pixel(64, 64)[1], 176);
    EXPECT_EQ(pixel(64, 64)[3], 255);
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(127, 127)[3], 0);
    EXPECT_EQ(pixel(64, 16)[2], 27);
    EXPECT_EQ(pixel(64, 16)[3], 255);
    EXPECT_EQ(pixel(64 + 31, 64)[1], 176);  // the first arc, 7.0 to 8.8 tray pixels out
}

}  // namespace
}  // namespace vesk::app
