#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Where a natively drawn captions window puts each thing, as the captions page lays it out
// (web/captions.html): a header with the dot, the title and the close button, then two rows of equal height,
// each a 150 px label column (name, "{} → {}", badge) and a text column with the translation's last two lines
// above the original's last line, both anchored at the row's bottom. Plain arithmetic, in the window's
// pixels.
namespace vesk::platform {

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const Rect&) const = default;
};

struct CaptionsRowLayout {
    Rect row;
    Rect name;
    Rect label;
    Rect badge;
    // The text column: the texts are clipped to it.
    Rect texts;
    // The original's one line, at the column's bottom.
    Rect source;
    // The translation's lines stack upwards from here, `translated_line` pixels each.
    int translated_bottom = 0;
    int translated_line = 0;
    // The second row is set apart by a line along its top edge.
    bool separator = false;
};

struct CaptionsFontSizes {
    int title = 0;
    int close = 0;
    int name = 0;
    int label = 0;
    int badge = 0;
    int translated = 0;
    int source = 0;
};

struct CaptionsLayout {
    Rect frame;
    Rect dot;
    Rect title;
    Rect close;
    // Mine, then theirs.
    std::array<CaptionsRowLayout, 2> rows;
    // Character heights in pixels (the page's font sizes).
    CaptionsFontSizes font;
    // The translation shows at most this many lines, the original one.
    static constexpr int kTranslatedLines = 2;
};

// The layout of a window `width` x `height` pixels, `scale` pixels to the page's logical pixel.
CaptionsLayout captions_layout(int width, int height, double scale);

enum class CaptionsHit : std::uint8_t { Drag, Close };
// A left press anywhere but on the close button moves the window.
CaptionsHit captions_hit(const CaptionsLayout& layout, int x, int y);

// Lines of words as the page breaks them: at spaces, as many words as fit; a word wider than the line
// stands alone on its line (cut at the right edge, never broken).
struct LineSpan {
    std::size_t first = 0;  // first word
    std::size_t end = 0;    // one past the last
    bool operator==(const LineSpan&) const = default;
};
std::vector<LineSpan> wrap_words(std::span<const int> word_widths, int space_width, int max_width);

// A bottom-anchored block keeps the end of its text: the last `max_lines` lines.
std::span<const LineSpan> last_lines(std::span<const LineSpan> lines, std::size_t max_lines);

// The words of a caption (the state joins them with single spaces; a trailing space starts the next word).
template <class Char>
std::vector<std::basic_string_view<Char>> split_words(std::basic_string_view<Char> text) {
    std::vector<std::basic_string_view<Char>> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == Char(' ')) {
            if (i > start) {
                words.push_back(text.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return words;
}

// The badge of a side: hidden until the side has played once in this window, then live while it plays
// and done after.
enum class BadgeLook : std::uint8_t { Hidden, Live, Done };
struct BadgeTracker {
    bool played = false;
    BadgeLook update(bool playing);
};

// A live badge pulses: full at the start of each second, 0.55 at its middle.
double badge_opacity(std::chrono::steady_clock::duration since_live);

// Colours as 0xRRGGBB.
namespace captions_colours {
inline constexpr std::uint32_t kBackground = 0x0b0f17;
inline constexpr std::uint32_t kBorder = 0x1f2937;
inline constexpr std::uint32_t kTitle = 0x9ca3af;
inline constexpr std::uint32_t kClose = 0x9ca3af;
inline constexpr std::uint32_t kCloseHover = 0xf9fafb;
inline constexpr std::uint32_t kCloseHoverBackground = 0x1f2937;
inline constexpr std::uint32_t kDotFrom = 0x10b981;
inline constexpr std::uint32_t kDotTo = 0x3b82f6;
inline constexpr std::uint32_t kMine = 0x10b981;
inline constexpr std::uint32_t kTheirs = 0x38bdf8;
inline constexpr std::uint32_t kLabel = 0x6b7280;
inline constexpr std::uint32_t kBadgeDone = 0x6b7280;
inline constexpr std::uint32_t kTranslated = 0xf9fafb;
inline constexpr std::uint32_t kTranslatedEmpty = 0x4b5563;
inline constexpr std::uint32_t kSource = 0x9ca3af;
}  // namespace captions_colours

// `fg` over `bg` at `alpha` (0 to 1).
std::uint32_t blend_colour(std::uint32_t fg, std::uint32_t bg, double alpha);

}  // namespace vesk::platform
