/*
 * Keeps an icon in the Windows notification area and turns the shell's messages about it into
 * actions. create() builds the icon, registers it with the shell and then hooks handle() into the
 * window loop; from there a click passes through tray_click() to the activation callback or the
 * menu. The current image and tooltip stay in members, so data() can describe the icon again
 * whenever the shell has to be told, also after the taskbar is created anew. version4_ records
 * which message layout the shell agreed to, and reading the icon's number, the event and the click
 * position all depend on it.
 */
#include "platform/win/notify_icon.h"

#include <windowsx.h>

#include <atomic>
#include <cwchar>
#include <vector>

#include "common/win/wide.h"

namespace vesk::platform::win_backend {

std::wstring tooltip_text(std::string_view utf8) {
    std::wstring text = win::to_wide(utf8);
    if (text.size() <= kTooltipUnits) {
        return text;
    }
    // One unit is reserved for the ellipsis: 200 units are cut to 126 plus "…", which makes 127,
    // or to 125 plus "…" when the cut would split a surrogate pair.
    std::size_t keep = kTooltipUnits - 1;
    // A high surrogate at the cut would leave half a character.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
        --keep;
    }
    text.resize(keep);
    text += L'\u2026';
    return text;
}

TrayClick tray_click(bool version4, LPARAM event) {
    if (version4) {
        // The high word carries the icon's number in this protocol, so comparing the whole value
        // would match no event.
        switch (LOWORD(event)) {
            // The shell reports a finished left click, and Enter or Space on the focused icon.
            case NIN_SELECT:
            case NIN_KEYSELECT:
                return TrayClick::Activate;
            case WM_CONTEXTMENU:
                return TrayClick::Menu;
            default:
                return TrayClick::None;
        }
    }
    switch (static_cast<UINT>(event)) {
        case WM_LBUTTONUP:
            return TrayClick::Activate;
        case WM_RBUTTONUP:
            return TrayClick::Menu;
        default:
            return TrayClick::None;
    }
}

HICON icon_from_rgba(const RgbaImage& image) {
    // The copy loop below relies on this check: it reads four bytes per pixel and writes as many
    // into a bitmap sized from width and height. A 16 by 16 image must hold exactly 1024 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
        return nullptr;
    }
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // rows top to bottom, as the image keeps them
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                       nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (color == nullptr) {
        return nullptr;
    }
    // Icons take straight alpha, as the image has it; only the byte order differs (B, G, R, A).
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i];
        out[i + 3] = image.pixels[i + 3];
    }
    // With an alpha channel the mask is not used for drawing, but the icon needs one: all zeros (opaque).
    const std::size_t mask_row = ((static_cast<std::size_t>(image.width) + 15) / 16) * 2;
    // CreateBitmap expects each one-bit row padded to 16 bits: a width of 16 takes 2 bytes, a
    // width of 17 takes 4.
    const std::vector<std::uint8_t> mask_bits(mask_row * static_cast<std::size_t>(image.height), 0);
    HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, mask_bits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    // CreateIconIndirect copies both bitmaps, so they are deleted below whether or not it
    // succeeds.
    HICON icon = mask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
    ::DeleteObject(color);
    if (mask != nullptr) {
        ::DeleteObject(mask);
    }
    return icon;
}

namespace {

// Gives each icon its own number, because icons on the same window are told apart by it alone.
std::atomic<UINT> g_next_id{1};

UINT taskbar_created() {
    static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

}  // namespace

NotifyIcon::NotifyIcon(WindowLoop& loop, PopupMenu& menu, std::function<void()> on_activate)
    : loop_(loop), menu_(menu), on_activate_(std::move(on_activate)), id_(g_next_id++) {}

std::expected<std::unique_ptr<NotifyIcon>, std::string> NotifyIcon::create(WindowLoop& loop, PopupMenu& menu,
                                                                           const std::string& tooltip,
                                                                           const RgbaImage& image,
                                                                           std::function<void()> on_activate) {
    std::unique_ptr<NotifyIcon> icon(new NotifyIcon(loop, menu, std::move(on_activate)));
    icon->icon_ = icon_from_rgba(image);
    if (icon->icon_ == nullptr) {
        return std::unexpected(std::string("a imagem do ícone não foi feita"));
    }
    icon->pixels_ = image.pixels;
    icon->width_ = image.width;
    icon->tooltip_ = tooltip_text(tooltip);
    if (!icon->add()) {
        return std::unexpected(std::string("a área de notificação do Windows não aceitou o ícone"));
    }
    // A program running elevated hears the shell's restart only when it lets that message in.
    ::ChangeWindowMessageFilterEx(loop.window(), taskbar_created(), MSGFLT_ALLOW, nullptr);
    // The handler keeps a plain pointer, which stays valid when the unique_ptr is moved; the
    // destructor removes the handler before the object goes.
    NotifyIcon* self = icon.get();
    icon->handler_ = loop.add_handler([self](UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
        result = 0;
        return self->handle(message, wparam, lparam);
    });
    return icon;
}

NotifyIcon::~NotifyIcon() {
    // handler_ is set only after add() has succeeded, so an icon that failed in create() skips the
    // shell and frees just its HICON.
    if (handler_ != 0) {
        loop_.remove_handler(handler_);
        NOTIFYICONDATAW d = data(0);
        ::Shell_NotifyIconW(NIM_DELETE, &d);
    }
    if (icon_ != nullptr) {
        ::DestroyIcon(icon_);
    }
}

NOTIFYICONDATAW NotifyIcon::data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = loop_.window();
    d.uID = id_;
    d.uFlags = flags;
    d.uCallbackMessage = kCallbackMessage;
    d.hIcon = icon_;
    // Copies at most 127 units into the zeroed buffer, so the terminating null remains.
    std::wcsncpy(d.szTip, tooltip_.c_str(), kTooltipUnits);
    return d;
}

bool NotifyIcon::add() {
    // The current protocol shows the plain tooltip only when asked (NIF_SHOWTIP).
    NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    // The flags and fields are the same for both calls, so a modify brings an icon the shell still
    // knows fully up to date. That path leaves version4_ as it was negotiated earlier.
    if (!::Shell_NotifyIconW(NIM_ADD, &d)) {
        // The shell may still know it (it announces its restart on other occasions too).
        return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
    }
    d.uVersion = NOTIFYICON_VERSION_4;
    version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &d) != FALSE;
    return true;
}

bool NotifyIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created()) {
        add();
        return false;  // every icon of the window hears it
    }
    if (message != kCallbackMessage) {
        return false;
    }
    // In the current protocol wparam holds the click position, so the number moves to the high
    // word of lparam; in the older one wparam is the number itself.
    const UINT icon = version4_ ? HIWORD(lparam) : static_cast<UINT>(wparam);
    if (icon != id_) {
        return false;
    }
    switch (tray_click(version4_, lparam)) {
        case TrayClick::Activate:
            on_activate_();
            break;
        case TrayClick::Menu: {
            POINT at{};
            if (version4_) {
                // The macros sign-extend each half, which matters on a monitor left of or above
                // the primary one: 0xFF9C is read as -100, not 65436.
                at = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
            } else {
                ::GetCursorPos(&at);
            }
            menu_.show(at);
            break;
        }
        case TrayClick::None:
            break;
    }
    return true;
}

void NotifyIcon::set_image(const RgbaImage& image) {
    // Every refresh of the tray sets the image, mostly the one shown already.
    if (image.pixels == pixels_ && image.width == width_) {
        return;
    }
    HICON next = icon_from_rgba(image);
    // A bad image leaves the shown icon and the remembered pixels untouched, so a later valid one
    // is still compared with what is on screen.
    if (next == nullptr) {
        return;
    }
    // The shell is given the new icon before the previous one is destroyed, so it is never left
    // pointing at a freed handle.
    HICON previous = std::exchange(icon_, next);
    NOTIFYICONDATAW d = data(NIF_ICON);
    ::Shell_NotifyIconW(NIM_MODIFY, &d);
    ::DestroyIcon(previous);
    pixels_ = image.pixels;
    width_ = image.width;
}

void NotifyIcon::set_tooltip(const std::string& text) {
    std::wstring next = tooltip_text(text);
    // Compares the shortened text, so two long tooltips that differ only past the cut cause no
    // call to the shell.
    if (next == tooltip_) {
        return;
    }
    tooltip_ = std::move(next);
    NOTIFYICONDATAW d = data(NIF_TIP | NIF_SHOWTIP);
    ::Shell_NotifyIconW(NIM_MODIFY, &d);
}

}  // namespace vesk::platform::win_backend
