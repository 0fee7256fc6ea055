/*
 * Draws a small always-on-top captions window for two sides of a conversation, entirely in GDI,
 * and hands the finished bitmap to the window system as a layered window. New content, a hover
 * change on the close button and a pulse timer all end in the same full redraw, which reads the
 * stored content, badge looks and layout. Opening registers the class, creates the window hidden,
 * draws it, asks for its exclusion from screen captures and only then shows it. Mouse presses
 * leave as small JSON messages, and a drag begins only when start_drag() is called back while the
 * press is still held. Size, scale and layout are fixed at construction, so the fonts and the
 * bitmap are made for one size.
 */
#include "platform/win/captions_window.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/win/wide.h"

namespace vesk::platform {

namespace {

constexpr wchar_t kClassName[] = L"FalandroCaptions";
// Compared with the wParam of WM_TIMER, so a timer with another id goes on to the default
// handling.
constexpr UINT_PTR kPulseTimer = 1;
// The live badge's pulse, redrawn about twenty times a second while a side plays.
constexpr UINT kPulseMs = 50;
// Layered is what UpdateLayeredWindow requires. The tool window style keeps the captions out of
// the taskbar, and no-activate keeps a click on them from taking the keyboard from the program in
// use.
constexpr DWORD kExStyle = WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;

// Both messages go out through options_.on_message: this one on a press outside the close button,
// the next when a press on the button is also released on it.
constexpr std::string_view kDragMessage = R"({"cmd":"drag"})";
constexpr std::string_view kCloseMessage = R"({"cmd":"close"})";

// The page's texts (web/captions.html).
constexpr std::wstring_view kTitleText = L"Falandro · legendas";
constexpr std::wstring_view kCloseGlyph = L"×";
// In this array and the ones below, index 0 is the `mine` side and 1 the `theirs` side, the same
// order as badges_, looks_, labels_ and the layout's rows. Reordering one means reordering them
// all.
constexpr std::array<std::wstring_view, 2> kNames = {L"VOCÊ", L"OUTRO LADO"};
constexpr std::array<std::wstring_view, 2> kLive = {L"▶ saindo para o outro lado", L"▶ tocando no seu fone"};
constexpr std::array<std::wstring_view, 2> kDone = {L"✓ entregue", L"✓ ouvido"};
constexpr std::array<std::uint32_t, 2> kSideColours = {captions_colours::kMine, captions_colours::kTheirs};
// Stands in for a translation that is still empty, in the lighter font.
constexpr std::wstring_view kEmptyTranslation = L"…";
constexpr wchar_t kCloseTip[] = L"Fechar as legendas";

// Takes 0xRRGGBB and gives GDI's order, where red is the low byte: 0x112233 becomes 0x00332211.
COLORREF colorref(std::uint32_t rgb) {
    return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
}

// Pixels per logical pixel: the screen's DPI over 96 (1 when it cannot be read, and for a program the
// system scales itself).
double screen_scale() {
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen != nullptr) {
        ::ReleaseDC(nullptr, screen);
    }
    // The division is by 96.0 to keep the fraction: 144 dpi gives 1.5, where whole numbers would
    // give 1.
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

// Called only for a font that matches, so a single call is the answer. `found` carries the address
// of the caller's bool.
int CALLBACK font_found(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    // Zero ends the enumeration at the first match.
    return 0;
}

// The page's font list ("Segoe UI Variable Text", "Segoe UI", then the system's UI font).
std::wstring ui_font_face() {
    HDC screen = ::GetDC(nullptr);
    std::wstring face;
    for (const wchar_t* candidate : {L"Segoe UI Variable Text", L"Segoe UI"}) {
        LOGFONTW lf{};
        // With the default character set and a face name, the enumeration looks for that face in
        // all character sets.
        lf.lfCharSet = DEFAULT_CHARSET;
        ::wcsncpy(lf.lfFaceName, candidate, LF_FACESIZE - 1);
        bool found = false;
        ::EnumFontFamiliesExW(screen, &lf, &font_found, reinterpret_cast<LPARAM>(&found), 0);
        if (found) {
            face = candidate;
            break;
        }
    }
    if (screen != nullptr) {
        ::ReleaseDC(nullptr, screen);
    }
    // Reached when neither face is installed. If the metrics cannot be read either, the name stays
    // empty and GDI picks a font by the other attributes.
    if (face.empty()) {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof(metrics);
        if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
            face = metrics.lfMessageFont.lfFaceName;
        }
    }
    return face;
}

// The caller owns the font returned, which is null on failure.
HFONT make_font(const std::wstring& face, int pixels, int weight) {
    LOGFONTW lf{};
    // A negative height asks for the character height in pixels, while a positive one would count
    // the cell with its internal leading. Zero would mean GDI's default size, hence the floor of
    // 1.
    lf.lfHeight = -std::max(1, pixels);
    lf.lfWeight = weight;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    ::wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    return ::CreateFontIndirectW(&lf);
}

// Owns the fonts for the window's whole life. They are deleted after the window's destructor body
// has released the drawing DC, so none is still selected into it when it goes.
struct Fonts {
    HFONT title = nullptr;
    HFONT close = nullptr;
    HFONT name = nullptr;
    HFONT small = nullptr;  // the label and the badge
    HFONT translated = nullptr;
    HFONT translated_empty = nullptr;
    HFONT source = nullptr;

    Fonts(const CaptionsFontSizes& px) {
        const std::wstring face = ui_font_face();
        title = make_font(face, px.title, FW_NORMAL);
        close = make_font(face, px.close, FW_NORMAL);
        name = make_font(face, px.name, FW_BOLD);
        small = make_font(face, px.label, FW_NORMAL);
        translated = make_font(face, px.translated, FW_BOLD);
        // Same size as `translated` but not bold, used for the placeholder.
        translated_empty = make_font(face, px.translated, FW_NORMAL);
        source = make_font(face, px.source, FW_NORMAL);
    }
    ~Fonts() {
        for (HFONT f : {title, close, name, small, translated, translated_empty, source}) {
            if (f != nullptr) {
                ::DeleteObject(f);
            }
        }
    }
    // A copy would delete the same handles a second time.
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;
};

RECT win_rect(const Rect& r) {
    return RECT{r.left, r.top, r.right, r.bottom};
}

void fill(HDC dc, const Rect& r, std::uint32_t rgb) {
    const RECT rc = win_rect(r);
    HBRUSH brush = ::CreateSolidBrush(colorref(rgb));
    ::FillRect(dc, &rc, brush);
    ::DeleteObject(brush);
}

// Draws one line centred vertically in `r` with the font and colour now selected in `dc`.
// DT_NOPREFIX keeps an ampersand in the text as it is, and DT_NOCLIP lets long text run past `r`,
// so a caller that needs a limit wraps the call in clipped().
void draw_line_text(HDC dc, std::wstring_view text, const Rect& r, UINT align = DT_LEFT) {
    RECT rc = win_rect(r);
    ::DrawTextW(dc, text.data(), static_cast<int>(text.size()), &rc,
                align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_NOCLIP);
}

// Measures with the font selected in `dc` at that moment. Select the font first, or the line
// breaks are worked out for another one.
int text_width(HDC dc, std::wstring_view text) {
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// The page's text blocks: broken into lines at spaces to the column's width, the last `max_lines` shown,
// bottom line ending at `bottom`.
void draw_block(HDC dc, std::wstring_view text, const Rect& column, int bottom, int line_height,
                std::size_t max_lines) {
    const auto words = split_words(text);
    // Runs parallel to `words`: the spans wrap_words returns index both.
    std::vector<int> widths;
    widths.reserve(words.size());
    for (std::wstring_view w : words) {
        widths.push_back(text_width(dc, w));
    }
    const auto lines = wrap_words(widths, text_width(dc, L" "), column.width());
    const auto shown = last_lines(lines, max_lines);
    // The block grows upwards from `bottom`. With bottom 100, a line height of 20 and two lines,
    // the tops are 60 and 80, so the newest line keeps its place as the text grows.
    int top = bottom - static_cast<int>(shown.size()) * line_height;
    for (const LineSpan& line : shown) {
        std::wstring joined;
        // A span is half open: `end` is one past its last word. Words are joined again with a
        // single space, the same space whose width went into the wrapping.
        for (std::size_t i = line.first; i < line.end; ++i) {
            if (i > line.first) {
                joined += L' ';
            }
            joined += words[i];
        }
        draw_line_text(dc, joined, {column.left, top, column.right, top + line_height});
        top += line_height;
    }
}

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the name is
// enough and it is not called.
bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Why the window shows in a share, in words a user can act on: Wine's stand-in refuses with an unrelated
// code, and Windows before 10 version 2004 does not know the exclusion.
std::string capture_refusal_text(DWORD code) {
    // Asked before looking at the code, because the code Wine gives says nothing about the Windows
    // version.
    if (under_wine()) {
        return fmt::format("o Wine não oferece essa exclusão; erro {}", code);
    }
    if (code == ERROR_INVALID_PARAMETER) {
        return "esta versão do Windows não oferece isso (precisa do Windows 10 versão 2004 ou mais novo)";
    }
    return code != 0 ? fmt::format("{} (erro {})", win::system_message(code), code)
                     : std::string("sem motivo dado");
}

// The system's build number (GetVersionEx answers for the program's manifest, RtlGetVersion for the system);
// 0 when unknown.
DWORD windows_build() {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<RtlGetVersion>(
                                            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    // RtlGetVersion reads this size to know which record it was given, so it must be set before
    // the call. A status of 0 is success.
    info.dwOSVersionInfoSize = sizeof info;
    return get != nullptr && get(&info) == 0 ? info.dwBuildNumber : 0;
}

// Windows 10 version 2004 (build 19041) is the first to leave a window out of a capture; before it the same
// call succeeds and paints the window black in the share instead.
constexpr DWORD kFirstBuildExcludingFromCapture = 19041;

// The mouse's primary button, as the hardware has it now (the left one unless the user swapped them).
bool primary_button_down() {
    // GetAsyncKeyState reports the physical buttons and ignores the swap, so the swap is applied
    // here.
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
    // The high bit means the button is down now. The low bit, about earlier presses, is masked
    // out.
    return (::GetAsyncKeyState(button) & 0x8000) != 0;
}

class NativeCaptionsWindow final : public CaptionsWindow {
  public:
    static std::expected<std::unique_ptr<CaptionsWindow>, std::string> open(CaptionsWindowOptions options);

    // Clearing the user data first sends the messages of DestroyWindow to the default handling
    // rather than to a half-destroyed object. The tooltip goes before its owner, which would
    // otherwise take it along and leave its handle stale. Handles still null, as after a failed
    // creation, are skipped.
    ~NativeCaptionsWindow() override {
        if (tooltip_ != nullptr) {
            ::DestroyWindow(tooltip_);
        }
        if (hwnd_ != nullptr) {
            ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            ::KillTimer(hwnd_, kPulseTimer);
            ::DestroyWindow(hwnd_);
        }
        release_surface();
    }

    void show(const CaptionsContent& content) override {
        // Kept as a copy because later redraws, from the timer or a hover change, read it again
        // without a new call to show().
        content_ = content;
        const auto now = std::chrono::steady_clock::now();
        const std::array<const CaptionsSideText*, 2> sides = {&content_.mine, &content_.theirs};
        bool live = false;
        for (std::size_t i = 0; i < sides.size(); ++i) {
            const BadgeLook look = badges_[i].update(sides[i]->playing);
            // Only the change into Live restarts the pulse's clock. New text while the side is
            // still playing leaves the phase where it was.
            if (look == BadgeLook::Live && looks_[i] != BadgeLook::Live) {
                live_since_[i] = now;
            }
            looks_[i] = look;
            live = live || look == BadgeLook::Live;
        }
        // Set once when a side goes live: setting it again at every new text would restart its count.
        if (live && !pulsing_) {
            // If the timer cannot be made, pulsing_ stays false and the next show() with a live
            // side tries again.
            pulsing_ = ::SetTimer(hwnd_, kPulseTimer, kPulseMs, nullptr) != 0;
        } else if (!live && pulsing_) {
            ::KillTimer(hwnd_, kPulseTimer);
            pulsing_ = false;
        }
        render();
    }

    // Raises the window above the others without moving, resizing or activating it, and shows it
    // if it was hidden.
    void present() override {
        ::SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    }

    // Does nothing unless a press outside the close button is recorded and the button is still
    // down. From here on_move() moves the window, until the release or the loss of the capture.
    void start_drag() override {
        // The press may have ended outside the window while the loop was busy: no release came here then.
        if (!press_ || !primary_button_down()) {
            press_.reset();
            return;
        }
        dragging_ = true;
        ::SetCapture(hwnd_);
    }

    std::optional<std::string> capture_refusal() const override { return capture_refusal_; }

    HWND hwnd() const { return hwnd_; }
    const CaptionsLayout& layout() const { return layout_; }

    // Reads the bitmap itself, not the screen, in physical pixels from the top left. It gives
    // nothing outside the window or when there is no surface. Rows have no padding: in a window
    // 400 wide, pixel (3, 2) is at index 803. The mask drops the alpha byte.
    std::optional<std::uint32_t> pixel(int x, int y) const {
        if (bits_ == nullptr || x < 0 || y < 0 || x >= width_ || y >= height_) {
            return std::nullopt;
        }
        return bits_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                     static_cast<std::size_t>(x)] &
               0xffffff;
    }

  private:
    // Each initializer uses the ones before it: the scale gives the size, the size gives the
    // layout, and the layout gives the fonts. A 400-wide option at scale 1.5 becomes 600 pixels.
    explicit NativeCaptionsWindow(CaptionsWindowOptions options)
        : options_(std::move(options)),
          scale_(screen_scale()),
          width_(static_cast<int>(std::lround(options_.width * scale_))),
          height_(static_cast<int>(std::lround(options_.height * scale_))),
          layout_(captions_layout(width_, height_, scale_)),
          fonts_(layout_.font),
          labels_{win::to_wide(options_.mine_label), win::to_wide(options_.theirs_label)} {}

    static bool register_class() {
        // Runs once per process and keeps its result, so later windows reuse the class. A class
        // that already exists counts as success. No cursor is set in it, as WM_SETCURSOR chooses
        // one.
        static const bool registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = &NativeCaptionsWindow::window_proc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = kClassName;
            return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        }();
        return registered;
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // The object's address arrives as CreateWindowExW's last argument and is stored in the
        // first message that carries it. Messages that come earlier find no object and take the
        // default path.
        if (msg == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<NativeCaptionsWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self == nullptr) {
            return ::DefWindowProcW(hwnd, msg, wp, lp);
        }
        return self->handle(hwnd, msg, wp, lp);
    }

    // Uses the `hwnd` passed in where it can, because hwnd_ is set only after CreateWindowExW
    // returns, while messages already arrive during the creation.
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case WM_MOUSEACTIVATE:
                return MA_NOACTIVATE;
            case WM_LBUTTONDOWN:
                // GET_X_LPARAM keeps the sign. While the mouse is captured a position left of or
                // above the window is negative, and LOWORD would turn -1 into 65535.
                on_press(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
                return 0;
            case WM_MOUSEMOVE:
                on_move(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
                return 0;
            case WM_LBUTTONUP:
                on_release(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
                return 0;
            case WM_MOUSELEAVE:
                // TrackMouseEvent reports one leave only. Clearing the flag lets the next move ask
                // for another.
                tracking_leave_ = false;
                set_hover(false);
                return 0;
            case WM_CAPTURECHANGED:
                // The capture is gone, by our own release or because another window took it, so a
                // drag ends here. A press still waiting for start_drag() is kept.
                if (dragging_) {
                    press_.reset();
                }
                dragging_ = false;
                close_pressed_ = false;
                return 0;
            case WM_SETCURSOR:
                if (LOWORD(lp) == HTCLIENT) {
                    POINT p{};
                    ::GetCursorPos(&p);
                    ::ScreenToClient(hwnd, &p);
                    const bool on_close = captions_hit(layout_, p.x, p.y) == CaptionsHit::Close;
                    ::SetCursor(::LoadCursorW(nullptr, on_close ? IDC_HAND : IDC_SIZEALL));
                    // TRUE stops the default handling, which would set another cursor over this
                    // one.
                    return TRUE;
                }
                break;
            case WM_TIMER:
                if (wp == kPulseTimer) {
                    // The timer changes no state: render() works out the badge's opacity from the
                    // time since live_since_.
                    render();
                    return 0;
                }
                break;
            case WM_CLOSE:
                // The owner destroys the window.
                if (options_.on_close_request) {
                    options_.on_close_request();
                }
                return 0;
            default:
                break;
        }
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }

    // Drag arithmetic needs screen coordinates, since client ones shift with the window being
    // moved.
    POINT to_screen(int x, int y) const {
        POINT p{x, y};
        ::ClientToScreen(hwnd_, &p);
        return p;
    }

    void on_press(int x, int y) {
        if (captions_hit(layout_, x, y) == CaptionsHit::Close) {
            // A press on the button waits for its release and never starts a drag. The capture
            // makes sure the release is seen even outside the window.
            close_pressed_ = true;
            ::SetCapture(hwnd_);
            return;
        }
        RECT rc{};
        ::GetWindowRect(hwnd_, &rc);
        // Recorded before the message goes out, because its handler may call start_drag() at once
        // and that needs the press.
        press_ = Press{to_screen(x, y), POINT{rc.left, rc.top}};
        post(kDragMessage);
    }

    void on_move(int x, int y) {
        if (dragging_ && press_) {
            // The new corner is the one at the press plus the cursor's whole travel since: window
            // at 400, press at 500, cursor now at 530, so the window goes to 430. Starting from
            // the press each time means no error builds up between moves.
            const POINT at = to_screen(x, y);
            ::SetWindowPos(hwnd_, nullptr, press_->window.x + (at.x - press_->cursor.x),
                           press_->window.y + (at.y - press_->cursor.y), 0, 0,
                           SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return;
        }
        if (!tracking_leave_) {
            TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hwnd_, 0};
            tracking_leave_ = ::TrackMouseEvent(&track) != 0;
        }
        set_hover(captions_hit(layout_, x, y) == CaptionsHit::Close);
    }

    void on_release(int x, int y) {
        // Worked out before ReleaseCapture, which sends WM_CAPTURECHANGED at once and so clears
        // close_pressed_. Sliding off the button before letting go cancels the click.
        const bool clicked_close = close_pressed_ && captions_hit(layout_, x, y) == CaptionsHit::Close;
        press_.reset();
        if (dragging_ || close_pressed_) {
            ::ReleaseCapture();
        }
        dragging_ = false;
        close_pressed_ = false;
        if (clicked_close) {
            // Last, after the press state is cleared, so the handler finds no press under way.
            post(kCloseMessage);
        }
    }

    void set_hover(bool hover) {
        // Mouse moves come in quickly, so the window is redrawn only when the state really
        // changes.
        if (hover != close_hover_) {
            close_hover_ = hover;
            render();
        }
    }

    void post(std::string_view message) const {
        if (options_.on_message) {
            options_.on_message(std::string(message));
        }
    }

    // Makes the DC and the bitmap at the first drawing and keeps them, as the size does not
    // change. bits_ is set last, so a non-null bits_ means the whole surface is there. After a
    // failure nothing is kept and the next render() tries again.
    bool ensure_surface() {
        if (bits_ != nullptr) {
            return true;
        }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width_;
        info.bmiHeader.biHeight = -height_;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = ::CreateCompatibleDC(nullptr);
        void* bits = nullptr;
        bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (dc_ == nullptr || bitmap_ == nullptr) {
            release_surface();
            return false;
        }
        old_bitmap_ = ::SelectObject(dc_, bitmap_);
        bits_ = static_cast<std::uint32_t*>(bits);
        return true;
    }

    void release_surface() {
        // A bitmap cannot be deleted while selected into a DC, so the DC gets its first one back
        // before either is freed.
        if (dc_ != nullptr && old_bitmap_ != nullptr) {
            ::SelectObject(dc_, old_bitmap_);
        }
        if (bitmap_ != nullptr) {
            ::DeleteObject(bitmap_);
        }
        if (dc_ != nullptr) {
            ::DeleteDC(dc_);
        }
        // Nulls let this run again without harm and make ensure_surface() build anew.
        dc_ = nullptr;
        bitmap_ = nullptr;
        old_bitmap_ = nullptr;
        bits_ = nullptr;
    }

    // Draws the whole window into its bitmap and hands that to the window system.
    void render() {
        if (!ensure_surface()) {
            return;
        }
        using namespace captions_colours;
        HDC dc = dc_;
        const CaptionsLayout& l = layout_;
        ::SetBkMode(dc, TRANSPARENT);
        // Repaints everything, so each redraw starts from a plain background. The dot's smoothed
        // edge relies on this: otherwise it would blend over its own last drawing.
        fill(dc, l.frame, kBackground);
        {
            const RECT frame = win_rect(l.frame);
            HBRUSH border = ::CreateSolidBrush(colorref(kBorder));
            ::FrameRect(dc, &frame, border);
            ::DeleteObject(border);
        }

        ::SelectObject(dc, fonts_.title);
        ::SetTextColor(dc, colorref(kTitle));
        clipped(dc, l.title, [&] { draw_line_text(dc, kTitleText, l.title); });

        if (close_hover_) {
            HBRUSH brush = ::CreateSolidBrush(colorref(kCloseHoverBackground));
            HGDIOBJ old_brush = ::SelectObject(dc, brush);
            // Without a pen GDI draws the shape one pixel short on the right and bottom, which the
            // + 1 below makes up for.
            HGDIOBJ old_pen = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
            // RoundRect takes the width and height of the corner's ellipse, so 10 at scale 1 gives
            // a curve of 5 pixels.
            const int radius = static_cast<int>(std::lround(10 * scale_));
            ::RoundRect(dc, l.close.left, l.close.top, l.close.right + 1, l.close.bottom + 1, radius, radius);
            ::SelectObject(dc, old_pen);
            ::SelectObject(dc, old_brush);
            ::DeleteObject(brush);
        }
        ::SelectObject(dc, fonts_.close);
        ::SetTextColor(dc, colorref(close_hover_ ? kCloseHover : kClose));
        draw_line_text(dc, kCloseGlyph, l.close, DT_CENTER);

        const std::array<const CaptionsSideText*, 2> sides = {&content_.mine, &content_.theirs};
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < sides.size(); ++i) {
            const CaptionsRowLayout& row = l.rows[i];
            if (row.separator) {
                // The separator is one logical pixel high, and at least one real pixel at small
                // scales.
                fill(dc, {row.row.left, row.row.top, row.row.right, row.row.top + std::max(1, px(1))},
                     kBorder);
            }
            ::SelectObject(dc, fonts_.name);
            ::SetTextColor(dc, colorref(kSideColours[i]));
            ::SetTextCharacterExtra(dc, std::max(0, static_cast<int>(std::lround(0.55 * scale_))));
            // The extra letter spacing belongs to the DC, so it goes back to 0 right after the
            // name or it would widen the label too. At scale 1, 0.55 rounds to 1 pixel; at scale
            // 3, 1.65 rounds to 2.
            draw_line_text(dc, kNames[i], row.name);
            ::SetTextCharacterExtra(dc, 0);
            ::SelectObject(dc, fonts_.small);
            ::SetTextColor(dc, colorref(kLabel));
            clipped(dc, row.label, [&] { draw_line_text(dc, labels_[i], row.label); });
            if (looks_[i] != BadgeLook::Hidden) {
                const bool live = looks_[i] == BadgeLook::Live;
                // The pulse is mixed with the background colour here rather than drawn through
                // alpha, because every pixel of the window ends up opaque.
                const std::uint32_t colour =
                    live ? blend_colour(kSideColours[i], kBackground, badge_opacity(now - live_since_[i]))
                         : kBadgeDone;
                ::SetTextColor(dc, colorref(colour));
                // As on the page, a badge wider than its column runs on into the gap beside it.
                clipped(dc, row.row, [&] { draw_line_text(dc, live ? kLive[i] : kDone[i], row.badge); });
            }

            // The clip cuts a word too wide for the column, which draw_line_text() would let run
            // on.
            clipped(dc, row.texts, [&] {
                const std::wstring translated = win::to_wide(sides[i]->translated);
                if (translated.empty()) {
                    ::SelectObject(dc, fonts_.translated_empty);
                    ::SetTextColor(dc, colorref(kTranslatedEmpty));
                    // One line high and ending at translated_bottom, so the placeholder sits where
                    // the last line of a translation will be.
                    draw_line_text(dc, kEmptyTranslation,
                                   {row.texts.left, row.translated_bottom - row.translated_line,
                                    row.texts.right, row.translated_bottom});
                } else {
                    ::SelectObject(dc, fonts_.translated);
                    ::SetTextColor(dc, colorref(kTranslated));
                    draw_block(dc, translated, row.texts, row.translated_bottom, row.translated_line,
                               CaptionsLayout::kTranslatedLines);
                }
                ::SelectObject(dc, fonts_.source);
                ::SetTextColor(dc, colorref(kSource));
                // Only the last line of the source text is shown, in a row exactly one line high.
                draw_block(dc, win::to_wide(sides[i]->source), row.texts, row.source.bottom,
                           row.source.height(), 1);
            });
        }
        ::GdiFlush();
        // GDI leaves the alpha byte alone: the whole window is opaque.
        const std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        // The bits are touched only after the flush above, since GDI may hold drawing calls back
        // and carry them out later over direct writes. Text and fills leave alpha at 0, which this
        // window's blending would not show as opaque.
        for (std::size_t i = 0; i < count; ++i) {
            bits_[i] |= 0xff000000U;
        }
        draw_dot();
        present_surface();
    }

    // The round dot with the page's diagonal gradient, its edge smoothed by coverage.
    void draw_dot() {
        const Rect& d = layout_.dot;
        const double cx = (d.left + d.right) / 2.0;
        const double cy = (d.top + d.bottom) / 2.0;
        const double radius = d.width() / 2.0;
        for (int y = std::max(0, d.top); y < std::min(height_, d.bottom); ++y) {
            for (int x = std::max(0, d.left); x < std::min(width_, d.right); ++x) {
                // Distance from the pixel's centre, hence the 0.5, to the dot's centre.
                const double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                // Fades over one pixel across the edge. With radius 5, a centre 4.5 away or nearer
                // is fully covered, one at 5 is half covered and one at 5.5 or more is left alone.
                const double coverage = std::clamp(radius - dist + 0.5, 0.0, 1.0);
                if (coverage <= 0) {
                    continue;
                }
                // Goes from 0 at the top left pixel to 1 at the bottom right one: in a 10 by 10
                // dot the last pixel gives (9 + 9) / 18.
                const double t =
                    std::clamp(((x - d.left) + (y - d.top)) / double(d.width() + d.height() - 2), 0.0, 1.0);
                const std::uint32_t gradient =
                    blend_colour(captions_colours::kDotTo, captions_colours::kDotFrom, t);
                std::uint32_t& p = bits_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                         static_cast<std::size_t>(x)];
                // Blends over the background already drawn and writes the alpha byte itself, as
                // the opaque pass has run by now.
                p = 0xff000000U | blend_colour(gradient, p & 0xffffff, coverage);
            }
        }
    }

    void present_surface() {
        RECT rc{};
        ::GetWindowRect(hwnd_, &rc);
        // The window's present place is read each time and handed back, so a redraw in the middle
        // of a drag does not move it.
        POINT origin{rc.left, rc.top};
        SIZE size{width_, height_};
        POINT source{0, 0};
        // The constant 255 adds no fading, and AC_SRC_ALPHA takes the alpha of each pixel. That
        // mode expects colours already multiplied by alpha, which at 255 leaves them unchanged.
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        ::UpdateLayeredWindow(hwnd_, nullptr, &origin, &size, dc_, &source, 0, &blend, ULW_ALPHA);
    }

    template <class Draw>
    static void clipped(HDC dc, const Rect& r, Draw draw) {
        // Saving and restoring the DC undoes the clip and also any font or colour `draw` selected,
        // so code after a clipped() call cannot count on those.
        const int saved = ::SaveDC(dc);
        ::IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
        draw();
        ::RestoreDC(dc, saved);
    }

    // Logical units to physical pixels, rounded: 10 at scale 1.25 is 12.5 and gives 13.
    int px(double logical) const { return static_cast<int>(std::lround(logical * scale_)); }

    // The close button's tooltip, as the page's title gives it. Without one the button still works.
    void add_close_tooltip() {
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
        ::InitCommonControlsEx(&controls);
        tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, TOOLTIPS_CLASSW,
                                     nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
        if (tooltip_ == nullptr) {
            return;
        }
        TTTOOLINFOW tool{};
        // The older common controls (no manifest asks for version 6) take only the shorter record.
        tool.cbSize = TTTOOLINFOW_V2_SIZE;
        // The tooltip watches hwnd_'s mouse messages by itself, so handle() has nothing to pass
        // on.
        tool.uFlags = TTF_SUBCLASS;
        tool.hwnd = hwnd_;
        tool.uId = 1;
        // Set once, as the layout stays the same for the window's life.
        tool.rect = win_rect(layout_.close);
        tool.lpszText = const_cast<wchar_t*>(kCloseTip);
        ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }

    struct Press {
        POINT cursor;  // where the button went down, on the screen
        POINT window;  // the window's corner then
    };

    // The order of the members down to labels_ is the order they are initialized in, and the
    // constructor depends on it. Moving layout_ above width_, for instance, would compute it from
    // values not yet set.
    CaptionsWindowOptions options_;
    double scale_ = 1;
    int width_ = 0;
    int height_ = 0;
    CaptionsLayout layout_;
    Fonts fonts_;
    std::array<std::wstring, 2> labels_;
    HWND hwnd_ = nullptr;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_bitmap_ = nullptr;
    std::uint32_t* bits_ = nullptr;
    CaptionsContent content_;
    // As on the page, a badge shows once its side has played while this window was open.
    std::array<BadgeTracker, 2> badges_;
    // Refreshed by show() and read by render(), so redraws from the timer do not advance the
    // trackers.
    std::array<BadgeLook, 2> looks_{BadgeLook::Hidden, BadgeLook::Hidden};
    std::array<std::chrono::steady_clock::time_point, 2> live_since_{};
    // The left press outside the close button, until its release: a drag starts from it.
    std::optional<Press> press_;
    bool dragging_ = false;
    bool close_pressed_ = false;
    bool close_hover_ = false;
    bool tracking_leave_ = false;
    bool pulsing_ = false;
    // Empty when the exclusion from captures was accepted. Otherwise it holds the text for the
    // user, and the window works all the same.
    std::optional<std::string> capture_refusal_;
    HWND tooltip_ = nullptr;
};

std::expected<std::unique_ptr<CaptionsWindow>, std::string> NativeCaptionsWindow::open(
    CaptionsWindowOptions options) {
    if (!register_class()) {
        return std::unexpected("o Windows não registrou a janela das legendas: " +
                               win::system_message(::GetLastError()));
    }
    std::unique_ptr<NativeCaptionsWindow> self(new NativeCaptionsWindow(std::move(options)));
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    if (self->options_.place) {
        HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        if (monitor != nullptr && ::GetMonitorInfoW(monitor, &info)) {
            const RECT& m = info.rcMonitor;  // the whole monitor, not its work area
            const double s = self->scale_;
            // place() works in logical units, so the monitor is divided by the scale and the
            // answer multiplied back. At 1.5 a 1920-wide monitor is offered as 1280, and an x of
            // 100 becomes 150.
            const ScreenArea area{static_cast<int>(std::lround(m.left / s)),
                                  static_cast<int>(std::lround(m.top / s)),
                                  static_cast<int>(std::lround((m.right - m.left) / s)),
                                  static_cast<int>(std::lround((m.bottom - m.top) / s))};
            const WindowPosition at = self->options_.place(area);
            x = self->px(at.x);
            y = self->px(at.y);
        }
    }
    const std::wstring title = win::to_wide(self->options_.title);
    HWND hwnd = ::CreateWindowExW(kExStyle, kClassName, title.c_str(), WS_POPUP, x, y, self->width_,
                                  self->height_, nullptr, nullptr, ::GetModuleHandleW(nullptr), self.get());
    // Returning here destroys `self`, whose hwnd_ is still null, so there is no window to tear
    // down.
    if (hwnd == nullptr) {
        return std::unexpected("o Windows não criou a janela das legendas: " +
                               win::system_message(::GetLastError()));
    }
    // Must come before the tooltip and the first render(), which both use hwnd_.
    self->hwnd_ = hwnd;
    self->add_close_tooltip();
    // Drawn before it shows, with the page's empty sides.
    self->render();
    // Asked while the window is still hidden, so it is never on screen without the exclusion
    // having been requested. A refusal is recorded and the window opens anyway.
    if (!::SetWindowDisplayAffinity(hwnd, WDA_EXCLUDEFROMCAPTURE)) {
        self->capture_refusal_ = capture_refusal_text(::GetLastError());
    } else if (const DWORD build = windows_build();
               !under_wine() && build != 0 && build < kFirstBuildExcludingFromCapture) {
        // The call succeeded but the build is too old to leave the window out: 18363, for example,
        // is below 19041. The invalid parameter code selects the text about the Windows version.
        self->capture_refusal_ = capture_refusal_text(ERROR_INVALID_PARAMETER);
    }
    ::ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    ::SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return std::unique_ptr<CaptionsWindow>(std::move(self));
}

// Throws std::bad_cast when the window is another kind of CaptionsWindow, so the functions below
// accept only windows opened by open_native_captions_window().
const NativeCaptionsWindow& native(const CaptionsWindow& window) {
    return dynamic_cast<const NativeCaptionsWindow&>(window);
}

}  // namespace

std::expected<std::unique_ptr<CaptionsWindow>, std::string> open_native_captions_window(
    CaptionsWindowOptions options) {
    return NativeCaptionsWindow::open(std::move(options));
}

namespace native_captions {

// The window keeps ownership of the handle, which is valid only while the object lives.
HWND handle(const CaptionsWindow& window) {
    return native(window).hwnd();
}

std::optional<std::uint32_t> drawn_pixel(const CaptionsWindow& window, int x, int y) {
    return native(window).pixel(x, y);
}

// The reference points into the window and must not outlive it.
const CaptionsLayout& layout(const CaptionsWindow& window) {
    return native(window).layout();
}

}  // namespace native_captions

}  // namespace vesk::platform
