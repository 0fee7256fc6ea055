/*
 * Pins down the geometry and small rules of the captions window without opening one. The layout is
 * computed from a width, a height and a scale, checked first against exact pixels at 660 x 200 and
 * then by proportions at four sizes, where its result also feeds the hit test. The remaining cases
 * take plain values: word widths become line spans, the last spans are kept for a block anchored
 * at its bottom, and a badge's look depends on the order of the updates before it.
 */
#include "platform/captions_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The page at its own size, as Chromium lays out web/captions.html at 660 x 200.
TEST(CaptionsLayout, AtThePagesSizeEveryPartSitsWhereThePageHasIt) {
    const CaptionsLayout l = captions_layout(660, 200, 1.0);
    // Rect runs left, top, right, bottom. The right edge is 9 px in from the frame, 660 - 9 = 651,
    // and the 26 px width puts the left at 625; 7 + 24 gives the bottom, 31.
    EXPECT_EQ(l.close, (Rect{625, 7, 651, 31}));
    EXPECT_EQ(l.dot.left, 13);
    EXPECT_EQ(l.dot.width(), 9);
    // The exact place falls on half a pixel, so 14 and 15 both pass.
    EXPECT_NEAR(l.dot.top, 14.5, 0.5);
    EXPECT_EQ(l.title.left, 30);
    const CaptionsRowLayout& mine = l.rows[0];
    const CaptionsRowLayout& theirs = l.rows[1];
    // The rows share what lies between 35 and 200 - 9 = 191: 156 px less the 6 px gap leaves 150,
    // so 75 each.
    EXPECT_EQ(mine.row, (Rect{13, 35, 647, 110}));
    EXPECT_EQ(theirs.row, (Rect{13, 116, 647, 191}));
    EXPECT_FALSE(mine.separator);
    EXPECT_TRUE(theirs.separator);
    // The text column after the 150 px label column and its 10 px gap; the original's line at the bottom,
    // the translation's two 22 px lines above it.
    EXPECT_EQ(mine.texts, (Rect{173, 35, 647, 110}));
    // The original's line is 17 px high and ends with the row, 110 - 17 = 93. The translation
    // grows upwards from there: two lines of 22 px reach 93 - 44 = 49, still below the row's top
    // at 35.
    EXPECT_EQ(mine.source, (Rect{173, 93, 647, 110}));
    EXPECT_EQ(mine.translated_bottom, 93);
    EXPECT_EQ(mine.translated_line, 22);
    EXPECT_EQ(mine.name, (Rect{13, 35, 163, 48}));
    EXPECT_EQ(mine.label, (Rect{13, 50, 163, 63}));
    EXPECT_EQ(mine.badge, (Rect{13, 67, 163, 80}));
    // The second row starts at 116, and its separator with the padding takes 7 px, so its contents
    // begin at 123 while its bottom stays at 191.
    EXPECT_EQ(theirs.name.top, 123);
    EXPECT_EQ(theirs.texts.top, 123);  // below the separator and its padding
    EXPECT_EQ(theirs.source, (Rect{173, 174, 647, 191}));
    // Name, label and badge are stacked without touching and stay inside their row, also in the
    // second one, which has 7 px less for them.
    for (const CaptionsRowLayout& r : l.rows) {
        EXPECT_LT(r.name.bottom, r.label.top);
        EXPECT_LT(r.label.bottom, r.badge.top);
        EXPECT_LE(r.badge.bottom, r.row.bottom);
        EXPECT_EQ(r.badge.right, 163);
    }
    EXPECT_EQ(l.font.translated, 17);
    EXPECT_EQ(l.font.source, 13);
    EXPECT_EQ(l.font.close, 18);
}

// Width and height are in real pixels, with the scale already applied: 990 x 300 at 1.5 is the 660
// x 200 page. The name becomes part of the test's name, so it must be unique and hold just
// letters, digits or underscores.
struct SizeCase {
    const char* name;
    int width;
    int height;
    double scale;
};

class CaptionsLayoutSizes : public ::testing::TestWithParam<SizeCase> {};

// Most distances are allowed 1 px of slack, because edges rounded to whole pixels can shift a
// difference between them: at 1.5 the 9 px margin is 13.5. Relations such as the source ending at
// the row's bottom must hold exactly, or gaps and overlaps would show.
TEST_P(CaptionsLayoutSizes, TheButtonHugsTheCornerAndTheRowsShareTheRest) {
    const auto [name, w, h, scale] = GetParam();
    const CaptionsLayout l = captions_layout(w, h, scale);
    // Halves round away from zero: at 1.5 the button's top is 10.5, so 11, and the translated font
    // is 25.5, so 26.
    const auto px = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
    EXPECT_EQ(l.frame, (Rect{0, 0, w, h}));
    EXPECT_NEAR(l.close.right, w - 9 * scale, 1);
    EXPECT_NEAR(l.close.width(), 26 * scale, 1);
    EXPECT_NEAR(l.close.height(), 24 * scale, 1);
    EXPECT_EQ(l.close.top, px(7));
    EXPECT_LT(l.title.right, l.close.left);
    EXPECT_NEAR(l.rows[0].row.height(), l.rows[1].row.height(), 1);
    EXPECT_NEAR(l.rows[1].row.top - l.rows[0].row.bottom, 6 * scale, 1);
    EXPECT_NEAR(l.rows[1].row.bottom, h - 9 * scale, 1);
    for (const CaptionsRowLayout& r : l.rows) {
        // 160 is the 150 px label column plus its 10 px gap.
        EXPECT_NEAR(r.texts.left - r.row.left, 160 * scale, 1);
        EXPECT_EQ(r.texts.right, r.row.right);
        EXPECT_EQ(r.source.bottom, r.row.bottom);
        EXPECT_EQ(r.translated_bottom, r.source.top);
        EXPECT_NEAR(r.translated_line, 22 * scale, 1);
    }
    EXPECT_EQ(l.font.translated, px(17));
    // A press on the button closes; anywhere else, the button's edge included, moves the window.
    EXPECT_EQ(captions_hit(l, l.close.left, l.close.top), CaptionsHit::Close);
    // Right and bottom lie one past the last pixel of the button. At the page's size (650, 30)
    // still closes, while y = 31 already drags.
    EXPECT_EQ(captions_hit(l, l.close.right - 1, l.close.bottom - 1), CaptionsHit::Close);
    for (auto [x, y] :
         {std::pair{l.close.left - 1, l.close.top}, std::pair{l.close.left, l.close.bottom},
          std::pair{l.title.left, l.title.top}, std::pair{l.rows[1].texts.left, l.rows[1].source.top},
          std::pair{0, 0}, std::pair{w - 1, 0}}) {
        EXPECT_EQ(captions_hit(l, x, y), CaptionsHit::Drag) << x << "," << y;
    }
}

// Two cases enlarge the page in step with its scale; "smallest" keeps the scale at 1 and shrinks
// the window, so the fixed margins and columns must fit in less room.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CaptionsLayoutSizes,
    ::testing::Values(SizeCase{"page", 660, 200, 1.0}, SizeCase{"smallest", 360, 140, 1.0},
                      SizeCase{"hidpi", 990, 300, 1.5}, SizeCase{"double", 1320, 400, 2.0}),
    [](const ::testing::TestParamInfo<SizeCase>& p) { return std::string(p.param.name); });

// A LineSpan is a half-open range of word indices. The space between two words counts towards the
// width and a full line is allowed: 45 + 5 + 50 = 100 fits, 45 + 5 + 51 = 101 breaks. A word of
// 150 gets its own line instead of being cut or dropped, and the words after it start a new one.
TEST(CaptionsLayout, WordsBreakAtSpacesAndAWordTooWideStandsAlone) {
    struct Case {
        const char* name;
        std::vector<int> widths;
        int max_width;
        std::vector<LineSpan> expected;
    };
    // Spaces are 5 px wide.
    const std::vector<Case> cases = {
        {"nothing", {}, 100, {}},
        {"all on one line", {20, 30, 40}, 100, {{0, 3}}},
        {"exactly full", {45, 50}, 100, {{0, 2}}},
        {"one over", {45, 51}, 100, {{0, 1}, {1, 2}}},
        {"too wide first", {150, 10, 10}, 100, {{0, 1}, {1, 3}}},
        {"too wide later", {10, 150, 10}, 100, {{0, 1}, {1, 2}, {2, 3}}},
        {"three lines", {60, 60, 60}, 100, {{0, 1}, {1, 2}, {2, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrap_words(c.widths, 5, c.max_width), c.expected) << c.name;
    }
}

// Lines are dropped from the front and keep their order. Asking for more lines than there are
// returns them all, and no lines give an empty result.
TEST(CaptionsLayout, ABottomAnchoredBlockKeepsTheEndOfItsText) {
    const std::vector<LineSpan> lines = {{0, 2}, {2, 3}, {3, 5}};
    EXPECT_THAT(last_lines(lines, 2), ElementsAre(LineSpan{2, 3}, LineSpan{3, 5}));
    EXPECT_THAT(last_lines(lines, 1), ElementsAre(LineSpan{3, 5}));
    EXPECT_THAT(last_lines(lines, 5), ElementsAre(LineSpan{0, 2}, LineSpan{2, 3}, LineSpan{3, 5}));
    EXPECT_THAT(last_lines(std::span<const LineSpan>{}, 2), IsEmpty());
}

// A space at the end adds no empty word, and neither an ellipsis nor a hyphen splits or
// disappears.
TEST(CaptionsLayout, CaptionsSplitIntoWordsAtSpaces) {
    EXPECT_THAT(split_words(std::u16string_view(u"Olá mundo ")), ElementsAre(u"Olá", u"mundo"));
    EXPECT_THAT(split_words(std::u16string_view(u"… fim")), ElementsAre(u"…", u"fim"));
    EXPECT_THAT(split_words(std::u16string_view(u"")), IsEmpty());
    EXPECT_THAT(split_words(std::u16string_view(u"sem-espaços")), ElementsAre(u"sem-espaços"));
}

// One tracker is used throughout because the answer to false depends on its past: Hidden before
// the first true, Done after it.
TEST(CaptionsLayout, TheBadgeShowsOnlyOnceItsSideHasPlayed) {
    BadgeTracker badge;
    EXPECT_EQ(badge.update(false), BadgeLook::Hidden);
    EXPECT_EQ(badge.update(true), BadgeLook::Live);
    EXPECT_EQ(badge.update(false), BadgeLook::Done);
    EXPECT_EQ(badge.update(true), BadgeLook::Live);
    EXPECT_EQ(badge.update(false), BadgeLook::Done);
}

// The period is 1000 ms with the lowest point halfway. At 250 ms the value need just lie between
// the extremes, which leaves the shape of the curve open.
TEST(CaptionsLayout, ALiveBadgePulsesOncePerSecondDownTo055) {
    EXPECT_NEAR(badge_opacity(0ms), 1.0, 1e-9);
    EXPECT_NEAR(badge_opacity(500ms), 0.55, 1e-9);
    EXPECT_NEAR(badge_opacity(1000ms), 1.0, 1e-9);
    EXPECT_NEAR(badge_opacity(1500ms), 0.55, 1e-9);
    EXPECT_GT(badge_opacity(250ms), 0.55);
    EXPECT_LT(badge_opacity(250ms), 1.0);
}

// The last argument is the share of the first colour. Half of 0xff is 127.5 and rounds up to 0x80,
// and in the last case green and blue each get 0x80 with no carry into a neighbouring channel.
TEST(CaptionsLayout, ColoursBlendChannelByChannel) {
    EXPECT_EQ(blend_colour(0x10b981, 0x0b0f17, 1.0), 0x10b981U);
    EXPECT_EQ(blend_colour(0x10b981, 0x0b0f17, 0.0), 0x0b0f17U);
    EXPECT_EQ(blend_colour(0xff0000, 0x000000, 0.5), 0x800000U);
    EXPECT_EQ(blend_colour(0x00ff00, 0x0000ff, 0.5), 0x008080U);
}

}  // namespace
}  // namespace vesk::platform
