#include "app/keys/dotenv.h"

#include <gtest/gtest.h>

#include "common/env.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using test::TempDir;
using test::write_text;

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesOnlyUsefulLines) {
    const Pairs parsed = parse_dotenv(
        "OPENAI_API_KEY=\"sk-abc\"\r\n"
        "   # GEMINI_API_KEY=comentado\n"
        "=sem-chave\n"
        "SEM_VALOR=\n"
        "SEM_IGUAL\n"
        "  ESPACOS  =  valor com espaço  \n"
        "URL=a=b\n"
        "\n"
        "ASPAS=\"\"\n"
        "ULTIMA=fim");
    EXPECT_EQ(parsed, (Pairs{{"OPENAI_API_KEY", "sk-abc"},
                             {"ESPACOS", "valor com espaço"},
                             {"URL", "a=b"},
                             {"ULTIMA", "fim"}}));
}

TEST(Dotenv, FirstReadableFileWinsAndTheEnvironmentWins) {
    TempDir first;
    TempDir second;
    write_text(first / ".env", "# nada útil\n");
    write_text(second / ".env", "VESK_TEST_DOTENV_A=segundo\n");
    EXPECT_EQ(load_dotenv({first.path(), second.path()}), first / ".env");
    EXPECT_FALSE(env::get("VESK_TEST_DOTENV_A"));

    // Not text (invalid UTF-8): skipped, the next candidate is used.
    write_text(first / ".env", "VESK_TEST_DOTENV_A=\xFF\n");
    env::set("VESK_TEST_DOTENV_B", "do ambiente");
    write_text(second / ".env", "VESK_TEST_DOTENV_A=segundo\nVESK_TEST_DOTENV_B=do arquivo\n");
    EXPECT_EQ(load_dotenv({first.path(), second.path()}), second / ".env");
    EXPECT_EQ(env::get("VESK_TEST_DOTENV_A"), "segundo");
    EXPECT_EQ(env::get("VESK_TEST_DOTENV_B"), "do ambiente");
    env::unset("VESK_TEST_DOTENV_A");
    env::unset("VESK_TEST_DOTENV_B");

    TempDir empty;
    EXPECT_FALSE(load_dotenv({empty.path()}));
}

}  // namespace
}  // namespace vesk::app
