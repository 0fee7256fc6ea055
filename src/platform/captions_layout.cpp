/*
 * Turns a window size and scale into the pixel boxes of the captions window, and supplies the
 * small rules for hits, line breaks, badge state and colour mixing. captions_layout adds up
 * logical measures and converts them to pixels only through Scaler; captions_hit then tests points
 * against the close box of that result. The spans from wrap_words can go to last_lines, which
 * keeps the tail. Only BadgeTracker remembers anything between calls.
 */
#include "platform/captions_layout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::platform {

namespace {

// The page's measures, in its logical pixels.
constexpr double kBorder = 1;
constexpr double kHeaderPadTop = 6;
constexpr double kHeaderPadRight = 8;
constexpr double kHeaderPadBottom = 4;
constexpr double kHeaderPadLeft = 12;
constexpr double kHeaderGap = 8;
constexpr double kDot = 9;
constexpr double kCloseWidth = 26;
constexpr double kCloseHeight = 24;
constexpr double kMainPadSide = 12;
constexpr double kMainPadBottom = 8;
constexpr double kRowGap = 6;
constexpr double kRowTopPad = 6;  // below the second row's separator
constexpr double kLabelColumn = 150;
constexpr double kColumnGap = 10;
// Line boxes of the 11 px texts of the label column (normal line height), with their 2 px gaps.
constexpr double kSmallLine = 13;
constexpr double kSmallGap = 2;
constexpr double kBadgeMargin = 2;
constexpr double kTranslatedLine = 22;
constexpr double kSourceLine = 17;

struct Scaler {
    double scale;
    int px(double logical) const { return static_cast<int>(std::lround(logical * scale)); }
    Rect rect(double left, double top, double right, double bottom) const {
        // A right or bottom edge that falls before its opposite edge is pulled back to it, so a
        // tiny window gives empty boxes instead of negative sizes. Edges are rounded separately,
        // so boxes sharing a logical edge also share its pixel.
        return {px(left), px(top), px(std::max(left, right)), px(std::max(top, bottom))};
    }
};

}  // namespace

CaptionsLayout captions_layout(int width, int height, double scale) {
    // The negated test also catches NaN, which `scale <= 0` would let through to the divisions
    // below.
    if (!(scale > 0)) {
        scale = 1;
    }
    const Scaler s{scale};
    const double w = width / scale;
    const double h = height / scale;
    CaptionsLayout l;
    l.frame = {0, 0, width, height};

    const double header_top = kBorder + kHeaderPadTop;
    const double header_bottom = header_top + kCloseHeight;
    const double close_right = w - kBorder - kHeaderPadRight;
    l.close = s.rect(close_right - kCloseWidth, header_top, close_right, header_bottom);
    const double dot_left = kBorder + kHeaderPadLeft;
    // Centres the dot on the close button's height: 7 + (24 - 9) / 2 = 14.5, which rounds to pixel
    // 15 at scale 1.
    const double dot_top = header_top + (kCloseHeight - kDot) / 2;
    l.dot = s.rect(dot_left, dot_top, dot_left + kDot, dot_top + kDot);
    l.title = s.rect(dot_left + kDot + kHeaderGap, header_top, close_right - kCloseWidth - kHeaderGap,
                     header_bottom);

    const double main_top = header_bottom + kHeaderPadBottom;
    const double main_bottom = h - kBorder - kMainPadBottom;
    const double main_left = kBorder + kMainPadSide;
    const double main_right = w - kBorder - kMainPadSide;
    // At scale 1 a height of 200 leaves 35 to 191, so each row gets (156 - 6) / 2 = 75.
    const double row_height = std::max(0.0, (main_bottom - main_top - kRowGap) / 2);
    for (std::size_t i = 0; i < l.rows.size(); ++i) {
        CaptionsRowLayout& r = l.rows[i];
        const double top = i == 0 ? main_top : main_top + row_height + kRowGap;
        const double bottom = i == 0 ? main_top + row_height : main_bottom;
        r.row = s.rect(main_left, top, main_right, bottom);
        r.separator = i == 1;
        // The second row's content starts 7 logical pixels lower to clear the separator, so its
        // text column is that much shorter.
        const double content_top = i == 0 ? top : top + kBorder + kRowTopPad;
        const double who_right = main_left + kLabelColumn;
        double y = content_top;
        r.name = s.rect(main_left, y, who_right, y + kSmallLine);
        y += kSmallLine + kSmallGap;
        r.label = s.rect(main_left, y, who_right, y + kSmallLine);
        y += kSmallLine + kSmallGap + kBadgeMargin;
        r.badge = s.rect(main_left, y, who_right, y + kSmallLine);
        r.texts = s.rect(who_right + kColumnGap, content_top, main_right, bottom);
        r.source = s.rect(who_right + kColumnGap, bottom - kSourceLine, main_right, bottom);
        // Same logical edge as the top of `source`, so the two texts meet without overlapping.
        r.translated_bottom = s.px(bottom - kSourceLine);
        r.translated_line = s.px(kTranslatedLine);
    }

    // Values are matched by position to the fields of CaptionsFontSizes, so reordering those
    // fields would silently swap sizes.
    l.font = {s.px(12), s.px(18), s.px(11), s.px(11), s.px(11), s.px(17), s.px(12.5)};
    return l;
}

CaptionsHit captions_hit(const CaptionsLayout& layout, int x, int y) {
    return layout.close.contains(x, y) ? CaptionsHit::Close : CaptionsHit::Drag;
}

std::vector<LineSpan> wrap_words(std::span<const int> word_widths, int space_width, int max_width) {
    std::vector<LineSpan> lines;
    std::size_t i = 0;
    while (i < word_widths.size()) {
        // Taking the first word without a width check guarantees progress. Widths 30, 40, 50 with
        // space 5 and limit 80 give {0, 2} and {2, 3}, as 75 fits but 130 does not.
        LineSpan line{i, i + 1};
        int used = word_widths[i];
        while (line.end < word_widths.size() && used + space_width + word_widths[line.end] <= max_width) {
            used += space_width + word_widths[line.end];
            ++line.end;
        }
        lines.push_back(line);
        i = line.end;
    }
    return lines;
}

std::span<const LineSpan> last_lines(std::span<const LineSpan> lines, std::size_t max_lines) {
    // The result views the caller's lines, which must outlive it.
    return lines.size() > max_lines ? lines.subspan(lines.size() - max_lines) : lines;
}

BadgeLook BadgeTracker::update(bool playing) {
    if (playing) {
        played = true;
        return BadgeLook::Live;
    }
    return played ? BadgeLook::Done : BadgeLook::Hidden;
}

double badge_opacity(std::chrono::steady_clock::duration since_live) {
    const double seconds = std::chrono::duration<double>(since_live).count();
    return 0.775 + 0.225 * std::cos(2 * std::numbers::pi * seconds);
}

std::uint32_t blend_colour(std::uint32_t fg, std::uint32_t bg, double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    std::uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const double f = (fg >> shift) & 0xff;
        const double b = (bg >> shift) & 0xff;
        // Clamped alpha keeps each channel within 0 to 255, so none spills into its neighbour; 255
        // over 0 at 0.5 rounds to 128.
        out |= static_cast<std::uint32_t>(std::lround(b + (f - b) * alpha)) << shift;
    }
    return out;
}

}  // namespace vesk::platform
