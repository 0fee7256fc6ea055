/*
 * Checks parse_hotkey from both sides with two tables: texts that must parse, with the modifiers
 * and key code they give, and texts that must fail, with the exact error. A last test compares the
 * ids of parsed hotkeys, which have to depend on the combination and not on its spelling.
 */
#include "platform/hotkey.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace vesk::platform {
namespace {

// `modifiers` is a bit mask of the kMod flags, 0 for a key on its own; `code` is the one
// normalised name that all spellings of a key share, such as "KeyT" for both "t" and "keyt".
struct Accepted {
    const char* text;
    std::uint8_t modifiers;
    const char* code;
};

class HotkeyAccepted : public ::testing::TestWithParam<Accepted> {};

// The assertion on `parsed` comes first because the lines after it dereference the result, which
// holds a value only on success.
TEST_P(HotkeyAccepted, GivesModifiersAndKey) {
    const auto parsed = parse_hotkey(GetParam().text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->modifiers, GetParam().modifiers);
    EXPECT_EQ(parsed->code, GetParam().code);
}

// The rows pin down that case and spaces around tokens do not matter, that a repeated modifier
// sets its bit once (meta, cmd and command together give just kModSuper), and that CmdOrCtrl means
// Ctrl here. Since "+" separates tokens, the plus key is written as the word "Plus" and yields
// "Equal".
INSTANTIATE_TEST_SUITE_P(
    Forms, HotkeyAccepted,
    ::testing::Values(
        Accepted{"Ctrl+Alt+T", kModCtrl | kModAlt, "KeyT"},
        Accepted{" ctrl + alt + t ", kModCtrl | kModAlt, "KeyT"},
        Accepted{"CONTROL+OPTION+keyt", kModCtrl | kModAlt, "KeyT"},
        Accepted{"CmdOrCtrl+Shift+Digit5", kModCtrl | kModShift, "Digit5"},
        Accepted{"commandorcontrol+5", kModCtrl, "Digit5"}, Accepted{"Super+F12", kModSuper, "F12"},
        Accepted{"meta+cmd+command+f24", kModSuper, "F24"},
        Accepted{"Shift+Alt+Num5", kModShift | kModAlt, "Numpad5"},
        Accepted{"Alt+numpad0", kModAlt, "Numpad0"}, Accepted{"Ctrl+Up", kModCtrl, "ArrowUp"},
        Accepted{"Ctrl+down", kModCtrl, "ArrowDown"}, Accepted{"Ctrl+LEFT", kModCtrl, "ArrowLeft"},
        Accepted{"Ctrl+ArrowRight", kModCtrl, "ArrowRight"}, Accepted{"Ctrl+Plus", kModCtrl, "Equal"},
        Accepted{"Ctrl+Space", kModCtrl, "Space"}, Accepted{"ctrl+enter", kModCtrl, "Enter"},
        Accepted{"Escape", 0, "Escape"}, Accepted{"esc", 0, "Escape"}, Accepted{"F1", 0, "F1"},
        Accepted{"Ctrl+Shift+NumpadAdd", kModCtrl | kModShift, "NumpadAdd"},
        Accepted{"Alt+,", kModAlt, "Comma"}),
    [](const ::testing::TestParamInfo<Accepted>& param_info) {
        // Test names may hold only letters, digits and underscores, while these texts contain "+",
        // "," and spaces, so they cannot serve as names directly.
        return test::case_name(param_info.param.text, param_info.index);
    });

struct Rejected {
    const char* name;
    const char* text;
    const char* error;
};

class HotkeyRejected : public ::testing::TestWithParam<Rejected> {};

// The whole message is compared, so a change of wording or punctuation in the parser's errors
// fails here.
TEST_P(HotkeyRejected, WithTheServiceText) {
    const auto parsed = parse_hotkey(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().error);
}

// `t` has to be a string literal: the message is put together by joining adjacent literals at
// compile time, which a variable would not allow.
#define VESK_BAD_FORMAT(name, t)                                                                           \
    Rejected {                                                                                             \
        name, t,                                                                                           \
            "Invalid hotkey format: \"" t                                                                  \
            "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + " \
            "Alt + K\""                                                                                    \
    }

// Empty-token errors quote the whole input, spaces included, while unknown-key errors quote just
// the offending token in its original case. An unknown modifier is reported as an unknown key too,
// as "Hyper" in "Hyper+T" shows.
INSTANTIATE_TEST_SUITE_P(
    Errors, HotkeyRejected,
    ::testing::Values(
        Rejected{"Empty", "", "Found empty token while parsing hotkey: "},
        Rejected{"OnlySpaces", "   ", "Found empty token while parsing hotkey:    "},
        Rejected{"DoubledPlus", "Ctrl++T", "Found empty token while parsing hotkey: Ctrl++T"},
        Rejected{"TrailingPlus", "Ctrl+Alt+T+", "Found empty token while parsing hotkey: Ctrl+Alt+T+"},
        Rejected{"LeadingPlus", "+T", "Found empty token while parsing hotkey: +T"},
        VESK_BAD_FORMAT("OnlyModifiers", "Ctrl+Alt"), VESK_BAD_FORMAT("OneModifier", "Shift"),
        VESK_BAD_FORMAT("ModifierAfterTheKey", "Ctrl+T+Alt"), VESK_BAD_FORMAT("TwoMainKeys", "Ctrl+T+M"),
        Rejected{"UnknownKey", "Ctrl+Alt+Banana", "Couldn't recognize \"Banana\" as a valid key for hotkey"},
        Rejected{"FunctionKeyPast24", "Ctrl+F25", "Couldn't recognize \"F25\" as a valid key for hotkey"},
        Rejected{"NonAsciiKey", "Ctrl+ç", "Couldn't recognize \"ç\" as a valid key for hotkey"},
        Rejected{"UnknownModifier", "Hyper+T", "Couldn't recognize \"Hyper\" as a valid key for hotkey"}),
    vesk::test::name_field);

// Changing either the key (T to M) or the modifiers (adding Shift) must change the id, and the id
// of a real combination is not 0.
TEST(HotkeyId, SameCombinationSameIdOtherwiseDifferent) {
    const auto a = parse_hotkey("Ctrl+Alt+T");
    const auto b = parse_hotkey("alt + CONTROL + keyt");
    const auto mute = parse_hotkey("Ctrl+Alt+M");
    const auto shifted = parse_hotkey("Ctrl+Alt+Shift+T");
    ASSERT_TRUE(a && b && mute && shifted);
    EXPECT_EQ(a->id, b->id);
    EXPECT_NE(a->id, mute->id);
    EXPECT_NE(a->id, shifted->id);
    EXPECT_NE(a->id, 0U);
}

}  // namespace
}  // namespace vesk::platform
