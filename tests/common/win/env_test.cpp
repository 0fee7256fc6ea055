#include "common/env.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

namespace vesk {
namespace {

// Windows keeps the environment in UTF-16: a value with accents set by the user's shell must read back as
// the same text, and ours must reach the system as that text too.
TEST(WindowsEnvironment, NonAsciiValuesRoundTrip) {
    ::SetEnvironmentVariableW(L"VESK_TESTE_PASTA", L"C:\\Users\\Jo\u00e3o\\\u65e5\u672c");
    EXPECT_EQ(env::get_from_process("VESK_TESTE_PASTA"), "C:\\Users\\João\\日本");
    EXPECT_EQ(env::get("vesk_teste_pasta"), "C:\\Users\\João\\日本");  // names ignore case here

    env::set("VESK_TESTE_FRASE", "ação — ñ");
    wchar_t buffer[64] = {};
    ASSERT_EQ(::GetEnvironmentVariableW(L"VESK_TESTE_FRASE", buffer, 64), 8u);
    EXPECT_EQ(std::wstring(buffer), L"a\u00e7\u00e3o \u2014 \u00f1");

    // Longer than any first guess of a buffer.
    const std::string long_value(5000, 'x');
    env::set("VESK_TESTE_LONGO", long_value);
    EXPECT_EQ(env::get_from_process("VESK_TESTE_LONGO"), long_value);

    env::set("VESK_TESTE_VAZIO", "");
    EXPECT_EQ(env::get_from_process("VESK_TESTE_VAZIO"), "");
    EXPECT_EQ(env::get_nonblank_from_process("VESK_TESTE_VAZIO"), std::nullopt);
    env::unset("VESK_TESTE_VAZIO");
    EXPECT_EQ(env::get_from_process("VESK_TESTE_VAZIO"), std::nullopt);
}

// A child's environment is this one's, without the withheld keys whatever case the name is spelt in
// (Windows would still hand "vesk_teste_chave" to a child looking up VESK_TESTE_CHAVE).
TEST(WindowsEnvironment, ChildrenGetEverythingButWithheldNames) {
    env::set("VESK_TESTE_CHAVE", "segredo");
    env::set("VESK_TESTE_OUTRA", "visível");
    env::set_from_dotenv("VESK_TESTE_DOTENV", "só daqui");
    env::withhold_from_children("vesk_teste_chave");
    const auto entries = env::for_children();
    const auto has_prefix = [&](std::string_view prefix) {
        return std::ranges::any_of(entries, [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_FALSE(has_prefix("VESK_TESTE_CHAVE="));
    EXPECT_TRUE(std::ranges::count(entries, std::string("VESK_TESTE_OUTRA=visível")) == 1);
    EXPECT_FALSE(has_prefix("VESK_TESTE_DOTENV="));
    EXPECT_TRUE(has_prefix("PATH=") || has_prefix("Path="));
    EXPECT_EQ(env::get("VESK_TESTE_CHAVE"), "segredo");  // withheld from children, not from us
    env::unset("VESK_TESTE_CHAVE");
    env::unset("VESK_TESTE_OUTRA");
}

}  // namespace
}  // namespace vesk
