// The Windows desktop's plain decisions, apart from any window: the hotkeys' keys, the menu's command
// numbers and labels, the tooltip's length, what a message from the notification area asks for, and the
// icon made from the program's own image.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "common/win/wide.h"
#include "platform/hotkey.h"
#include "platform/win/notify_icon.h"
#include "platform/win/popup_menu.h"
#include "platform/win/win_hotkeys.h"
#include "support/case_name.h"

namespace vesk::platform::win_backend {
namespace {

// One row of the hotkey table. `text` goes through the parser first, so a row covers parsing and
// conversion together; `modifiers` is a mask of the MOD_ flags, and `virtual_key` is a VK_ code
// or, for letters and digits, the upper-case character itself.
struct KeysCase {
    const char* text;
    UINT modifiers;
    UINT virtual_key;
};

class HotkeyKeysTest : public ::testing::TestWithParam<KeysCase> {};

TEST_P(HotkeyKeysTest, TheParsedHotkeyBecomesModifiersAndAVirtualKey) {
    const auto hotkey = parse_hotkey(GetParam().text);
    ASSERT_TRUE(hotkey) << hotkey.error();
    const auto keys = hotkey_keys(*hotkey);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->modifiers, GetParam().modifiers);
    EXPECT_EQ(keys->virtual_key, GetParam().virtual_key);
}

// The rows mix spellings on purpose: lower case with spaces around the plus, short and long names
// for keys, and VolumeMute with no modifier at all, which must give a mask of 0 and not a refusal.
INSTANTIATE_TEST_SUITE_P(
    Keys, HotkeyKeysTest,
    ::testing::Values(KeysCase{"Ctrl+Alt+T", MOD_CONTROL | MOD_ALT, 'T'},
                      KeysCase{"shift + super + numpad5", MOD_SHIFT | MOD_WIN, VK_NUMPAD5},
                      KeysCase{"Ctrl+Digit0", MOD_CONTROL, '0'}, KeysCase{"Alt+F1", MOD_ALT, VK_F1},
                      KeysCase{"Alt+F24", MOD_ALT, VK_F24}, KeysCase{"Ctrl+Shift+Space", MOD_CONTROL | MOD_SHIFT, VK_SPACE},
                      KeysCase{"Ctrl+Up", MOD_CONTROL, VK_UP}, KeysCase{"Ctrl+PageDown", MOD_CONTROL, VK_NEXT},
                      KeysCase{"Ctrl+Alt+Plus", MOD_CONTROL | MOD_ALT, VK_OEM_PLUS},
                      KeysCase{"Ctrl+Alt+Minus", MOD_CONTROL | MOD_ALT, VK_OEM_MINUS},
                      KeysCase{"Ctrl+Backquote", MOD_CONTROL, VK_OEM_3},
                      KeysCase{"Ctrl+NumAdd", MOD_CONTROL, VK_ADD},
                      KeysCase{"Ctrl+PrintScreen", MOD_CONTROL, VK_SNAPSHOT},
                      KeysCase{"VolumeMute", 0, VK_VOLUME_MUTE},
                      KeysCase{"Ctrl+MediaTrackPrevious", MOD_CONTROL, VK_MEDIA_PREV_TRACK}),
    [](const auto& param_info) { return test::case_name(param_info.param.text, param_info.index); });

TEST(HotkeyKeys, EveryKeyTheParserKnowsHasOneButTheKeypadEnter) {
    // The keypad's Enter is the main Enter's virtual key: registering it would take the main one as well.
    const auto enter = parse_hotkey("Ctrl+NumpadEnter");
    // Parsing has to succeed here, so that the refusal below can only come from hotkey_keys and
    // not from an unknown name.
    ASSERT_TRUE(enter);
    EXPECT_FALSE(hotkey_keys(*enter));
    std::vector<UINT> seen;
    for (const char* name :
         {"A", "Z", "0", "9", "F12", "NUM0", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal",
          "Period", "Quote", "Semicolon", "Slash", "IntlBackslash", "Backspace", "CapsLock", "Enter", "Tab",
          "Delete", "End", "Home", "Insert", "PageUp", "ArrowLeft", "ArrowRight", "ArrowDown", "NumLock",
          "NumpadDecimal", "NumpadDivide", "NumpadEqual", "NumpadMultiply", "NumpadSubtract", "Escape",
          "ScrollLock", "Pause", "ContextMenu", "AudioVolumeDown", "AudioVolumeUp", "MediaPlayPause",
          "MediaStop", "MediaTrackNext"}) {
        const auto hotkey = parse_hotkey(std::string("Ctrl+") + name);
        ASSERT_TRUE(hotkey) << name;
        const auto keys = hotkey_keys(*hotkey);
        ASSERT_TRUE(keys) << name;
        // Each key is compared with all those before it, so two names mapped to one virtual key
        // fail at the second. Close pairs are in the list for this: "0" and "NUM0", "Equal" and
        // "NumpadEqual". A new name added here must have a key of its own.
        for (const UINT other : seen) {
            EXPECT_NE(other, keys->virtual_key) << name << " shares its key with another name";
        }
        seen.push_back(keys->virtual_key);
    }
}

// Every entry gets the same label, so the tests below can tell entries apart only by their tags.
MenuEntry item(std::uint32_t tag, MenuEntry::Kind kind = MenuEntry::Kind::Item) {
    MenuEntry e;
    e.kind = kind;
    e.tag = tag;
    e.label = "item";
    return e;
}

TEST(MenuCommands, ItemsAreNumberedFromOneDepthFirstAndSeparatorsAndSubmenusHaveNone) {
    MenuEntry separator;
    separator.kind = MenuEntry::Kind::Separator;
    MenuEntry sub;
    sub.kind = MenuEntry::Kind::Submenu;
    sub.children = {item(2, MenuEntry::Kind::Check), separator, item(3)};
    // Tag 0 is a real item (the first of the program's menu) while command 0 means "nothing chosen".
    const MenuCommands commands({item(0, MenuEntry::Kind::Check), separator, sub, item(12)});
    // Traced in order: tag 0 takes command 1, the separator and the submenu take none, the
    // submenu's children with tags 2 and 3 take 2 and 3, and tag 12, back at the top level, takes
    // 4.
    EXPECT_EQ(commands.size(), 4U);
    EXPECT_EQ(commands.tag_of(1), 0U);
    EXPECT_EQ(commands.tag_of(2), 2U);
    EXPECT_EQ(commands.tag_of(3), 3U);
    EXPECT_EQ(commands.tag_of(4), 12U);
    // No value at all, unlike command 1 above, which has a value that happens to be 0. A caller
    // must test for presence, not for a non-zero tag.
    EXPECT_FALSE(commands.tag_of(0));
    EXPECT_FALSE(commands.tag_of(5));
    EXPECT_EQ(commands.commands_of(3), std::vector<UINT>{3});
    EXPECT_TRUE(commands.commands_of(99).empty());
}

TEST(MenuCommands, AnItemShownTwiceHasBothCommands) {
    const MenuCommands commands({item(5), item(6), item(5)});
    // Tag 6 uses up command 2 in between, hence 1 and 3. Whoever updates an item by its tag has to
    // go through the whole list.
    EXPECT_EQ(commands.commands_of(5), (std::vector<UINT>{1, 3}));
}

TEST(MenuCommands, ALaterMenusNumbersStartWhereItIsToldAndNeverAtZero) {
    const MenuCommands later({item(0), item(1)}, 40);
    // With a start of 40 the two items take 40 and 41, so 39 and 42 are the nearest numbers
    // outside on each side. Number 1, valid in a menu with the default start, must find nothing
    // here.
    EXPECT_FALSE(later.tag_of(1));
    EXPECT_FALSE(later.tag_of(39));
    EXPECT_EQ(later.tag_of(40), 0U);
    EXPECT_EQ(later.tag_of(41), 1U);
    EXPECT_FALSE(later.tag_of(42));
    EXPECT_EQ(later.commands_of(1), std::vector<UINT>{41});
    // A start of 0 is raised to 1, since an item numbered 0 could not be told from a menu closed
    // without a choice.
    EXPECT_EQ(MenuCommands({item(0)}, 0).tag_of(1), 0U);
}

TEST(MenuLabel, AnAmpersandStaysVisible) {
    EXPECT_EQ(menu_label("Traduzir (Ctrl+Alt+T)"), L"Traduzir (Ctrl+Alt+T)");
    // In a Windows menu a single ampersand is swallowed and underlines the character after it; a
    // doubled one is drawn as one.
    EXPECT_EQ(menu_label("Perguntas & respostas"), L"Perguntas && respostas");
    EXPECT_EQ(menu_label("Só ouvir (aula, palestra)"), L"S\u00f3 ouvir (aula, palestra)");
}

TEST(TooltipText, FitsTheShellsBufferAndMarksTheCut) {
    const std::string tooltip = "Falandro — tradução LIGADA pt ⇄ en\nClique ou Ctrl+Alt+T para desligar";
    EXPECT_EQ(tooltip_text(tooltip), win::to_wide(tooltip)) << "the program's tooltips fit as they are";

    // Exactly at the limit, one unit short of the shell's buffer: nothing has to go.
    const std::string exact(kTooltipUnits, 'a');
    EXPECT_EQ(tooltip_text(exact).size(), kTooltipUnits);

    const std::wstring cut = tooltip_text(std::string(300, 'b'));
    // The mark counts towards the limit: 126 letters and the ellipsis make 127 units.
    EXPECT_EQ(cut.size(), kTooltipUnits);
    EXPECT_EQ(cut.back(), L'\u2026');
    EXPECT_EQ(cut.substr(0, 5), L"bbbbb");

    NOTIFYICONDATAW data{};
    EXPECT_EQ(std::size(data.szTip), kTooltipUnits + 1) << "the shell's buffer, with its terminating null";
}

TEST(TooltipText, NeverCutsACharacterInTwo) {
    // 125 letters, then characters of two UTF-16 units each: the cut falls inside the one at 126..127.
    std::string text(kTooltipUnits - 2, 'c');
    // Ten characters of two units bring the text to 145 units, well over the limit, so a cut is
    // certain.
    for (int i = 0; i < 10; ++i) {
        text += "\xF0\x9F\x8E\xA4";  // U+1F3A4
    }
    const std::wstring cut = tooltip_text(text);
    ASSERT_LE(cut.size(), kTooltipUnits);
    // Guards the index below: with fewer than two units, size() - 2 would wrap round.
    ASSERT_GE(cut.size(), 2U);
    // Leaving one unit for the mark keeps 126: the 125 letters and the first half of a pair. That
    // half, a high surrogate (0xD800 to 0xDBFF), must go too, so the result may be shorter than
    // the limit, which is why the size is checked with LE and not EQ.
    const wchar_t before_mark = cut[cut.size() - 2];
    EXPECT_FALSE(before_mark >= 0xD800 && before_mark <= 0xDBFF) << "half a character before the mark";
    EXPECT_EQ(cut.back(), L'\u2026');
}

// `event` is the whole LPARAM as the shell sends it, and `version4` says how to read it: packed in
// two words when true, the bare mouse message when false. `name` becomes the test's name.
struct ClickCase {
    const char* name;
    bool version4;
    LPARAM event;
    TrayClick click;
};

class TrayClickTest : public ::testing::TestWithParam<ClickCase> {};

TEST_P(TrayClickTest, ReadsTheShellsMessage) {
    EXPECT_EQ(tray_click(GetParam().version4, GetParam().event), GetParam().click);
}

// In the current protocol the low word is the event and the high word the icon's number.
INSTANTIATE_TEST_SUITE_P(
    Messages, TrayClickTest,
    ::testing::Values(ClickCase{"SelectIsTheFinishedLeftClick", true, MAKELPARAM(NIN_SELECT, 3), TrayClick::Activate},
                      ClickCase{"KeySelect", true, MAKELPARAM(NIN_KEYSELECT, 3), TrayClick::Activate},
                      ClickCase{"ContextMenu", true, MAKELPARAM(WM_CONTEXTMENU, 3), TrayClick::Menu},
                      // The button's own release comes before the select: acting on both would toggle twice.
                      ClickCase{"ButtonUpBeforeSelect", true, MAKELPARAM(WM_LBUTTONUP, 3), TrayClick::None},
                      ClickCase{"RightButtonUpBeforeMenu", true, MAKELPARAM(WM_RBUTTONUP, 3), TrayClick::None},
                      ClickCase{"DoubleClick", true, MAKELPARAM(WM_LBUTTONDBLCLK, 3), TrayClick::None},
                      ClickCase{"MouseMove", true, MAKELPARAM(WM_MOUSEMOVE, 3), TrayClick::None},
                      ClickCase{"OldLeftUp", false, WM_LBUTTONUP, TrayClick::Activate},
                      ClickCase{"OldRightUp", false, WM_RBUTTONUP, TrayClick::Menu},
                      ClickCase{"OldLeftDown", false, WM_LBUTTONDOWN, TrayClick::None},
                      ClickCase{"OldDoubleClick", false, WM_LBUTTONDBLCLK, TrayClick::None}),
    test::name_field);

TEST(IconFromRgba, KeepsTheImagesColoursAndAlpha) {
    RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    // Top-left pixel opaque orange, the one at (5, 31) half-transparent blue, the rest clear.
    const auto set = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        // Four bytes a pixel, rows from the top: (5, 31) starts at (31 * 32 + 5) * 4 = 3988.
        auto* p = &image.pixels[static_cast<std::size_t>((y * 32 + x) * 4)];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    };
    set(0, 0, 250, 120, 10, 255);
    set(5, 31, 9, 15, 200, 128);
    HICON icon = icon_from_rgba(image);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    // GetIconInfo hands over copies of both bitmaps, which the caller must delete apart from the
    // icon itself.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = 32;
    // A negative height asks for rows from top to bottom; a positive one would return row 31 first
    // and both pixel checks would look in the wrong place.
    header.bmiHeader.biHeight = -32;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(32 * 32 * 4);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, info.hbmColor, 0, 32, bgra.data(), &header, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    // Checked only after the handles are released, because a failed ASSERT leaves the test at
    // once.
    ASSERT_EQ(rows, 32);
    // GDI gives blue first, so the orange 250, 120, 10 reads back as 10, 120, 250.
    EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.begin() + 4), (std::vector<std::uint8_t>{10, 120, 250, 255}));
    const std::size_t at = (31 * 32 + 5) * 4;
    // Colours multiplied by alpha would show here: blue would be about 200 * 128 / 255 = 100
    // instead of 200.
    EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin() + at, bgra.begin() + at + 4),
              (std::vector<std::uint8_t>{200, 15, 9, 128}))
        << "straight alpha, rows top to bottom";
    EXPECT_EQ(bgra[4 * 4 + 3], 0) << "clear stays clear";
}

TEST(IconFromRgba, RefusesAnImageWhoseSizeDoesNotMatchItsPixels) {
    // 32 by 32 pixels need 4096 bytes; reading them from a buffer of 100 would run past its end.
    EXPECT_EQ(icon_from_rgba(RgbaImage{32, 32, std::vector<std::uint8_t>(100)}), nullptr);
    EXPECT_EQ(icon_from_rgba(RgbaImage{}), nullptr);
}

}  // namespace
}  // namespace vesk::platform::win_backend
