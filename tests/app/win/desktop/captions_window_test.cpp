// The captions as the Windows program shows them: its own window on a real screen (Wine's X11 driver on the
// private session's Xvfb), driven the way the run loop drives it. The test pumps the window's messages as
// the loop's message queue does.
#include <windows.h>

#include <commctrl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/captions/captions_controller.h"
#include "platform/win/captions_window.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using pipeline::Direction;
using pipeline::PipelineEvent;
using platform::CaptionsLayout;
using platform::Rect;
namespace native = platform::native_captions;

const auto t0 = std::chrono::steady_clock::time_point{} + 100s;

void pump_once() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump_once();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void pump_for(std::chrono::milliseconds how_long) {
    pump_until([] { return false; }, how_long);
}

RECT window_rect(HWND hwnd) {
    RECT rc{};
    ::GetWindowRect(hwnd, &rc);
    return rc;
}

LPARAM at(int x, int y) {
    return MAKELPARAM(x, y);
}

// The pixels of `r` in the window's own drawing that are not the background, and how many of them are
// close to `colour` (each channel within `tolerance`).
struct Ink {
    int drawn = 0;
    int near_colour = 0;
};
Ink ink(const platform::CaptionsWindow& w, const Rect& r, std::uint32_t colour = 0, int tolerance = 40) {
    Ink out;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const auto p = native::drawn_pixel(w, x, y);
            if (!p || *p == platform::captions_colours::kBackground) {
                continue;
            }
            ++out.drawn;
            bool close_enough = true;
            for (int shift : {16, 8, 0}) {
                const int a = static_cast<int>((*p >> shift) & 0xff);
                const int b = static_cast<int>((colour >> shift) & 0xff);
                close_enough = close_enough && std::abs(a - b) <= tolerance;
            }
            out.near_colour += close_enough ? 1 : 0;
        }
    }
    return out;
}

// The mouse in absolute screen coordinates, as SendInput takes them.
void mouse(DWORD flags, int x = 0, int y = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    if (flags & MOUSEEVENTF_MOVE) {
        in.mi.dwFlags |= MOUSEEVENTF_ABSOLUTE;
        in.mi.dx = static_cast<LONG>(x * 65535LL / (::GetSystemMetrics(SM_CXSCREEN) - 1));
        in.mi.dy = static_cast<LONG>(y * 65535LL / (::GetSystemMetrics(SM_CYSCREEN) - 1));
    }
    ::SendInput(1, &in, sizeof(INPUT));
}

// With VESK_CAPTIONS_SHOTS set to a folder, the window's drawing is kept there as a BMP file to look at.
void keep_shot(const platform::CaptionsWindow& w, const char* name) {
    const char* folder = std::getenv("VESK_CAPTIONS_SHOTS");
    if (folder == nullptr) {
        return;
    }
    const RECT rc = window_rect(native::handle(w));
    const int width = rc.right - rc.left;
    const int height = rc.bottom - rc.top;
    std::vector<std::uint32_t> pixels;
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(native::drawn_pixel(w, x, y).value_or(0));
        }
    }
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 32;
    const auto bytes = static_cast<DWORD>(pixels.size() * 4);
    file.bfType = 0x4d42;
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + bytes;
    std::ofstream out(std::string(folder) + "/" + name + ".bmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof(file));
    out.write(reinterpret_cast<const char*>(&info), sizeof(info));
    out.write(reinterpret_cast<const char*>(pixels.data()), bytes);
}

class NativeCaptionsTest : public ::testing::Test {
  protected:
    CaptionsController& make() {
        CaptionsControllerDeps deps;
        deps.log = AppLog::open(dir / "falandro.log");
        deps.open_window = nullptr;  // no web view: only the native window can show the captions
        deps.open_native_window = &platform::open_native_captions_window;
        deps.post = [this](PageSignal s) { signals.push_back(std::move(s)); };
        deps.set_tray_checked = [this](bool on) { tray_checks.push_back(on); };
        deps.labels = {"pt-BR → en-US", "en-US → pt-BR"};
        controller.emplace(std::move(deps));
        return *controller;
    }

    // The run loop's part: what the window posted goes back to the controller.
    void deliver() {
        while (!signals.empty()) {
            PageSignal s = std::move(signals.front());
            signals.pop_front();
            controller->on_signal(s);
        }
    }

    HWND captions_hwnd() const { return ::FindWindowW(L"FalandroCaptions", nullptr); }

    std::vector<std::string> log_lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    vesk::test::TempDir dir;
    std::deque<PageSignal> signals;
    std::vector<bool> tray_checks;
    std::optional<CaptionsController> controller;
};

// An ordinary window of the test's own, the one the user is typing in.
struct TypingWindow {
    HWND hwnd = nullptr;
    TypingWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"FalandroTestTyping";
        ::RegisterClassW(&wc);
        hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"digitando", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                                 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
        ::SetForegroundWindow(hwnd);
        ::SetFocus(hwnd);
        pump_until([this] { return ::GetForegroundWindow() == hwnd; }, 3s);
    }
    ~TypingWindow() { ::DestroyWindow(hwnd); }
};

TEST_F(NativeCaptionsTest, OpensAboveTheOthersAsALayeredToolWindowWithoutTakingTheFocus) {
    TypingWindow typing;
    ASSERT_EQ(::GetForegroundWindow(), typing.hwnd);
    auto& c = make();
    ASSERT_TRUE(c.open(false)) << ::testing::PrintToString(log_lines());
    const HWND hwnd = captions_hwnd();
    ASSERT_NE(hwnd, nullptr);
    pump_for(300ms);

    const auto ex = static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_EXSTYLE));
    EXPECT_TRUE(ex & WS_EX_LAYERED);
    EXPECT_TRUE(ex & WS_EX_TOPMOST);
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(ex & WS_EX_NOACTIVATE);
    const auto style = static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE));
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_FALSE(style & WS_CAPTION);
    EXPECT_TRUE(::IsWindowVisible(hwnd));
    EXPECT_EQ(::GetForegroundWindow(), typing.hwnd);
    EXPECT_NE(::GetActiveWindow(), hwnd);
    EXPECT_NE(::GetFocus(), hwnd);

    // Centred on the primary monitor, its bottom 72 px above the monitor's bottom, at the page's size.
    MONITORINFO m{};
    m.cbSize = sizeof(m);
    ::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &m);
    const RECT rc = window_rect(hwnd);
    EXPECT_EQ(rc.right - rc.left, 660);
    EXPECT_EQ(rc.bottom - rc.top, 200);
    EXPECT_EQ(rc.left, m.rcMonitor.left + (m.rcMonitor.right - m.rcMonitor.left - 660) / 2);
    EXPECT_EQ(rc.bottom, m.rcMonitor.bottom - 72);

    // The close button's tooltip, the page's title for it.
    HWND tip = nullptr;
    for (HWND w = ::FindWindowExW(nullptr, nullptr, L"tooltips_class32", nullptr); w != nullptr;
         w = ::FindWindowExW(nullptr, w, L"tooltips_class32", nullptr)) {
        if (::GetWindow(w, GW_OWNER) == hwnd) {
            tip = w;
        }
    }
    ASSERT_NE(tip, nullptr);
    ASSERT_EQ(::SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
    wchar_t text[80] = {};
    TTTOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.hwnd = hwnd;
    tool.uId = 1;
    tool.lpszText = text;
    ::SendMessageW(tip, TTM_GETTEXTW, std::size(text), reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(std::wstring(text), L"Fechar as legendas");
    ASSERT_TRUE(::SendMessageW(tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool)));
    EXPECT_EQ(tool.rect.left, 625);
    EXPECT_EQ(tool.rect.right, 651);

    // Brought forward again from the tray: still not the focus.
    c.open(true);
    pump_for(200ms);
    EXPECT_EQ(::GetForegroundWindow(), typing.hwnd);

    // A click on it with the real mouse leaves the focus where it was.
    const int cx = rc.left + 300;
    const int cy = rc.top + 60;
    ::SetCursorPos(cx, cy);
    INPUT clicks[2]{};
    clicks[0].type = clicks[1].type = INPUT_MOUSE;
    clicks[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    clicks[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(2, clicks, sizeof(INPUT));
    ASSERT_TRUE(pump_until([&] { return !signals.empty(); })) << "the click never reached the window";
    EXPECT_EQ(signals.front().text, R"({"cmd":"drag"})");
    pump_for(300ms);
    EXPECT_EQ(::GetForegroundWindow(), typing.hwnd);
    EXPECT_NE(::GetActiveWindow(), hwnd);
}

TEST_F(NativeCaptionsTest, DrawsEachSidesTextsBadgesAndButtonWhereThePageHasThem) {
    using namespace platform::captions_colours;
    // Opened as the controller opens it, kept at hand to read what it drew.
    std::deque<std::string> messages;
    platform::CaptionsWindowOptions o;
    o.title = "Falandro — Legendas";
    o.mine_label = "pt-BR → en-US";
    o.theirs_label = "en-US → pt-BR";
    o.width = 660;
    o.height = 200;
    o.place = captions_position;
    o.on_message = [&messages](std::string m) { messages.push_back(std::move(m)); };
    auto opened = platform::open_native_captions_window(o);
    ASSERT_TRUE(opened) << opened.error();
    const platform::CaptionsWindow& win = **opened;
    const CaptionsLayout& l = native::layout(win);
    const auto& mine = l.rows[0];
    const auto& theirs = l.rows[1];
    const auto line = [](const platform::CaptionsRowLayout& r, int from_bottom) {
        return Rect{r.texts.left, r.translated_bottom - (from_bottom + 1) * r.translated_line, r.texts.right,
                    r.translated_bottom - from_bottom * r.translated_line};
    };

    // Frame, names in their colours, labels, the close button; nothing yet in the badges.
    EXPECT_EQ(native::drawn_pixel(win, 0, 0), kBorder);
    EXPECT_EQ(native::drawn_pixel(win, 659, 199), kBorder);
    EXPECT_GT(ink(win, mine.name, kMine).near_colour, 20);
    EXPECT_EQ(ink(win, mine.name, kTheirs, 20).near_colour, 0);
    EXPECT_GT(ink(win, theirs.name, kTheirs).near_colour, 20);
    EXPECT_GT(ink(win, mine.label).drawn, 20);
    EXPECT_GT(ink(win, theirs.label).drawn, 20);
    EXPECT_GT(ink(win, l.close, kClose).near_colour, 5);
    EXPECT_GT(ink(win, l.title).drawn, 20);
    EXPECT_GT(ink(win, l.dot, kDotFrom, 90).near_colour, 5);
    EXPECT_EQ(ink(win, mine.badge).drawn, 0);
    EXPECT_EQ(ink(win, theirs.badge).drawn, 0);
    // The empty translation shows the page's dimmed "…", and no original.
    EXPECT_GT(ink(win, line(mine, 0), kTranslatedEmpty, 24).near_colour, 0);
    EXPECT_EQ(ink(win, line(mine, 0), kTranslated, 40).near_colour, 0);
    EXPECT_EQ(ink(win, mine.source).drawn, 0);
    keep_shot(win, "legendas-vazias");

    // The mouse over the close button lights it up as the page's :hover does, and leaving puts it back.
    const HWND hwnd = native::handle(win);
    const int close_x = (l.close.left + l.close.right) / 2;
    const int close_y = (l.close.top + l.close.bottom) / 2;
    const RECT placed = window_rect(hwnd);
    mouse(MOUSEEVENTF_MOVE, placed.left + 300, placed.top + 100);
    pump_for(100ms);
    EXPECT_EQ(ink(win, l.close, kCloseHoverBackground, 3).near_colour, 0);
    mouse(MOUSEEVENTF_MOVE, placed.left + close_x, placed.top + close_y);
    pump_for(100ms);
    EXPECT_GT(ink(win, l.close, kCloseHoverBackground, 3).near_colour,
              l.close.width() * l.close.height() / 2);
    EXPECT_GT(ink(win, l.close, kCloseHover, 40).near_colour, 5);
    mouse(MOUSEEVENTF_MOVE, 5, 5);  // off the window
    EXPECT_TRUE(pump_until([&] { return ink(win, l.close, kCloseHoverBackground, 3).near_colour == 0; }, 3s));

    // One side speaks: its texts appear in its row only, the translation bright on the bottom line.
    platform::CaptionsContent content;
    content.mine = {"bom dia a todos", "good morning everyone", true};
    (*opened)->show(content);
    EXPECT_GT(ink(win, line(mine, 0), kTranslated).near_colour, 30);
    EXPECT_EQ(ink(win, line(mine, 1)).drawn, 0);  // short: one line, anchored at the bottom
    EXPECT_GT(ink(win, mine.source, kSource).near_colour, 20);
    EXPECT_EQ(ink(win, line(theirs, 0), kTranslated).near_colour, 0);
    EXPECT_EQ(ink(win, theirs.source).drawn, 0);
    EXPECT_GT(ink(win, mine.badge, kMine, 90).near_colour, 20);  // "▶ saindo para o outro lado", pulsing
    EXPECT_EQ(ink(win, theirs.badge).drawn, 0);
    keep_shot(win, "legendas-voce");
    // While the side plays its badge pulses on its own, about once a second, between full and 0.55.
    int brightest = 0;
    int dimmest = 1 << 30;
    const auto pulse_end = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < pulse_end) {
        pump_for(40ms);
        int green = 0;
        for (int py = mine.badge.top; py < mine.badge.bottom; ++py) {
            for (int px = mine.badge.left; px < mine.badge.right; ++px) {
                green += static_cast<int>((native::drawn_pixel(win, px, py).value_or(0) >> 8) & 0xff);
            }
        }
        brightest = std::max(brightest, green);
        dimmest = std::min(dimmest, green);
    }
    EXPECT_LT(dimmest, brightest * 85 / 100) << dimmest << " / " << brightest;

    // A long translation fills two lines and no more: its beginning is gone above them.
    std::string long_text;
    while (long_text.size() < 400) {
        long_text += "palavra ";
    }
    content.mine.playing = false;
    content.theirs = {"ok", long_text, false};
    (*opened)->show(content);
    EXPECT_GT(ink(win, line(theirs, 0), kTranslated).near_colour, 30);
    EXPECT_GT(ink(win, line(theirs, 1), kTranslated).near_colour, 30);
    EXPECT_EQ(
        ink(win, Rect{theirs.texts.left, theirs.texts.top, theirs.texts.right, line(theirs, 1).top}).drawn,
        0);
    EXPECT_GT(ink(win, theirs.source, kSource).near_colour, 5);
    // Played and now quiet: "✓ entregue" in grey; the other side never played, no badge.
    EXPECT_GT(ink(win, mine.badge, kBadgeDone, 24).near_colour, 20);
    EXPECT_EQ(ink(win, mine.badge, kMine, 30).near_colour, 0);
    EXPECT_EQ(ink(win, theirs.badge).drawn, 0);
    keep_shot(win, "legendas-longas");

    // What the window drew is what the screen shows.
    pump_for(300ms);
    const RECT rc = window_rect(native::handle(win));
    HDC screen = ::GetDC(nullptr);
    int same = 0;
    int checked = 0;
    for (int y = line(theirs, 0).top; y < line(theirs, 0).bottom; y += 2) {
        for (int x = theirs.texts.left; x < theirs.texts.left + 200; x += 2) {
            const COLORREF s = ::GetPixel(screen, rc.left + x, rc.top + y);
            const std::uint32_t drawn = *native::drawn_pixel(win, x, y);
            const std::uint32_t shown = (GetRValue(s) << 16) | (GetGValue(s) << 8) | GetBValue(s);
            ++checked;
            same += shown == drawn ? 1 : 0;
        }
    }
    ::ReleaseDC(nullptr, screen);
    EXPECT_GT(same, checked * 9 / 10) << same << " of " << checked;
}

TEST_F(NativeCaptionsTest, ItsButtonClosesItAndUnchecksTheTrayItem) {
    auto& c = make();
    ASSERT_TRUE(c.open(true));
    HWND hwnd = captions_hwnd();
    ASSERT_NE(hwnd, nullptr);
    const Rect close{625, 7, 651, 31};
    const int x = (close.left + close.right) / 2;
    const int y = (close.top + close.bottom) / 2;

    // Pressed on the button but let go elsewhere: nothing, as with the page's button.
    ::PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(x, y));
    ::PostMessageW(hwnd, WM_LBUTTONUP, 0, at(x - 100, y + 50));
    pump_for(200ms);
    EXPECT_TRUE(signals.empty());

    ::PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(x, y));
    ::PostMessageW(hwnd, WM_LBUTTONUP, 0, at(x, y));
    ASSERT_TRUE(pump_until([&] { return !signals.empty(); }));
    EXPECT_EQ(signals.front().kind, PageSignal::Kind::Message);
    EXPECT_EQ(signals.front().text, R"({"cmd":"close"})");
    deliver();
    EXPECT_FALSE(c.is_open());
    EXPECT_FALSE(::IsWindow(hwnd));
    EXPECT_THAT(tray_checks, ::testing::ElementsAre(true, false));

    // The window system's close request does the same.
    ASSERT_TRUE(c.open(true));
    hwnd = captions_hwnd();
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(pump_until([&] { return !signals.empty(); }));
    EXPECT_EQ(signals.front().kind, PageSignal::Kind::CloseRequest);
    deliver();
    EXPECT_FALSE(c.is_open());
    EXPECT_FALSE(::IsWindow(hwnd));
}

TEST_F(NativeCaptionsTest, DraggingMovesItWhileOpenAndEachOpeningStartsAtItsPlace) {
    auto& c = make();
    ASSERT_TRUE(c.open(false));
    HWND hwnd = captions_hwnd();
    const RECT home = window_rect(hwnd);
    const int x = home.left + 400;
    const int y = home.top + 150;

    // A press on the body asks the loop for a drag; the loop answers while the button is held, and the
    // window follows the mouse, 160 px left and 240 px up in four steps.
    mouse(MOUSEEVENTF_MOVE, x, y);
    pump_for(100ms);
    mouse(MOUSEEVENTF_LEFTDOWN);
    ASSERT_TRUE(pump_until([&] { return !signals.empty(); }));
    EXPECT_EQ(signals.front().text, R"({"cmd":"drag"})");
    deliver();
    for (int step = 1; step <= 4; ++step) {
        mouse(MOUSEEVENTF_MOVE, x - 40 * step, y - 60 * step);
        pump_for(60ms);
    }
    mouse(MOUSEEVENTF_LEFTUP);
    pump_for(100ms);
    EXPECT_EQ(window_rect(hwnd).left, home.left - 160);
    EXPECT_EQ(window_rect(hwnd).top, home.top - 240);

    // Released, the mouse moves on alone; new texts and the tray item leave the window where it was put.
    mouse(MOUSEEVENTF_MOVE, x + 100, y);
    c.on_pipeline({Direction::Outbound, PipelineEvent::TranslatedText("oi")}, t0);
    c.open(true);
    pump_for(200ms);
    EXPECT_EQ(window_rect(hwnd).left, home.left - 160);
    EXPECT_EQ(window_rect(hwnd).top, home.top - 240);

    // A drag the loop answers after the button came up is too late: nothing follows the mouse.
    const RECT moved = window_rect(hwnd);
    mouse(MOUSEEVENTF_MOVE, moved.left + 300, moved.top + 100);
    pump_for(100ms);
    mouse(MOUSEEVENTF_LEFTDOWN);
    ASSERT_TRUE(pump_until([&] { return !signals.empty(); }));
    mouse(MOUSEEVENTF_MOVE, 5, 5);  // let go off the window: no release reaches it
    mouse(MOUSEEVENTF_LEFTUP);
    pump_for(100ms);
    deliver();
    mouse(MOUSEEVENTF_MOVE, moved.left + 350, moved.top + 150);
    pump_for(100ms);
    EXPECT_EQ(window_rect(hwnd).left, moved.left);
    EXPECT_EQ(window_rect(hwnd).top, moved.top);

    // As the page's window does, the next opening starts at the captions' place again.
    c.close();
    ASSERT_TRUE(c.open(true));
    hwnd = captions_hwnd();
    EXPECT_EQ(window_rect(hwnd).left, home.left);
    EXPECT_EQ(window_rect(hwnd).top, home.top);
}

TEST_F(NativeCaptionsTest, ExclusionFromScreenCaptureIsAskedForAndItsRefusalSaidOnce) {
    auto& c = make();
    ASSERT_TRUE(c.open(false));
    DWORD affinity = 0xffff;
    const bool read = ::GetWindowDisplayAffinity(captions_hwnd(), &affinity) != 0;
    c.close();
    ASSERT_TRUE(c.open(true));
    c.close();
    ASSERT_TRUE(c.open(true));
    std::vector<std::string> shares;
    for (const std::string& l : log_lines()) {
        if (l.find("compartilha a tela") != std::string::npos) {
            shares.push_back(l);
        }
    }
    if (read && affinity == WDA_EXCLUDEFROMCAPTURE) {
        EXPECT_THAT(shares, ::testing::IsEmpty());  // Windows 10 2004 and later
    } else {
        // Wine (and older Windows) refuse: the user is told once, with the system's reason.
        ASSERT_EQ(shares.size(), 1U) << ::testing::PrintToString(log_lines());
        EXPECT_THAT(shares[0],
                    ::testing::StartsWith("aviso: as legendas aparecem quando você compartilha a tela "
                                          "(não deu para escondê-las da captura: "));
        EXPECT_GT(shares[0].size(), std::string("aviso: as legendas aparecem quando você compartilha a tela "
                                                "(não deu para escondê-las da captura: )")
                                        .size());
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
            EXPECT_THAT(shares[0], ::testing::HasSubstr("o Wine não oferece essa exclusão; erro "));
        }
        std::cout << "aviso dado: " << shares[0] << "\n";
    }
}

}  // namespace
}  // namespace vesk::app
