/*
 * Checks how a .env file is parsed, which of several candidate folders supplies it, and which of
 * its names may enter the process environment. Most tests write files into temporary folders, call
 * load_dotenv and then read the real environment. That environment is shared by the whole test
 * program, so variables are cleared around the checks, or one test's values would win over the
 * next test's file.
 */
#include "app/keys/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/env.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using test::TempDir;
using test::write_text;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs come back in file order. A line is split at its first equals sign, so URL=a=b gives "a=b".
// A line without a name, without a sign or with an empty value is dropped, and ASPAS="" counts as
// empty once its quotes are gone. The carriage return of a Windows line ending is removed too.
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
    write_text(second / ".env", "VESK_RENDER_FILL_MS=20\n");
    // A readable file ends the search even if it sets nothing, so the value in the second folder
    // stays unused.
    EXPECT_EQ(load_dotenv({first.path(), second.path()})->file, first / ".env");
    EXPECT_FALSE(env::get("VESK_RENDER_FILL_MS"));

    // Not text (invalid UTF-8): skipped, the next candidate is used.
    write_text(first / ".env", "VESK_RENDER_FILL_MS=\xFF\n");
    // Set before loading: the existing 40 must survive the file's 80, while the variable that is
    // not set takes the file's 20.
    env::set("VESK_CAPTURE_BUFFER_MS", "40");
    write_text(second / ".env", "VESK_RENDER_FILL_MS=20\nVESK_CAPTURE_BUFFER_MS=80\n");
    EXPECT_EQ(load_dotenv({first.path(), second.path()})->file, second / ".env");
    EXPECT_EQ(env::get("VESK_RENDER_FILL_MS"), "20");
    EXPECT_EQ(env::get("VESK_CAPTURE_BUFFER_MS"), "40");
    env::unset("VESK_RENDER_FILL_MS");
    env::unset("VESK_CAPTURE_BUFFER_MS");

    TempDir empty;
    EXPECT_FALSE(load_dotenv({empty.path()}));
}

struct NameCase {
    const char* name;
    const char* variable;
    bool may_set;
};

class DotenvNameTest : public testing::TestWithParam<NameCase> {};

// Only the keys and the program's own tuning reach the environment; whatever else a .env names (a library
// the toolkit or the loader would load, the data folders, where keys are sent, whom TLS trusts) does not.
TEST_P(DotenvNameTest, SetsOnlyWhatItIsFor) {
    const auto& c = GetParam();
    // A variable already set by the machine would stay set whatever the file says, and a refused
    // name would then look accepted.
    env::unset(c.variable);
    TempDir dir;
    write_text(dir / ".env", std::string(c.variable) + "=valor-do-arquivo\n");
    const auto loaded = load_dotenv({dir.path()});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dotenv_may_set(c.variable), c.may_set);
    EXPECT_EQ(env::get(c.variable).has_value(), c.may_set);
    // A refused name is reported in ignored, and loading still succeeds.
    EXPECT_EQ(loaded->ignored, c.may_set ? std::vector<std::string>{} : std::vector<std::string>{c.variable});
    env::unset(c.variable);
}

// The prefix alone does not decide: VESK_VAD_END_MS is accepted, VESK_OPENAI_BASE is not. Case
// matters as well, as gemini_api_key shows.
INSTANTIATE_TEST_SUITE_P(
    Names, DotenvNameTest,
    testing::Values(NameCase{"GeminiKey", "GEMINI_API_KEY", true},
                    NameCase{"OpenAiKey", "OPENAI_API_KEY", true},
                    NameCase{"VadEnd", "VESK_VAD_END_MS", true}, NameCase{"Mmcss", "VESK_MMCSS", true},
                    NameCase{"CaptureBuffer", "VESK_CAPTURE_BUFFER_MS", true},
                    NameCase{"Preload", "LD_PRELOAD", false}, NameCase{"GtkModules", "GTK_MODULES", false},
                    NameCase{"DataFolder", "APPDATA", false}, NameCase{"XdgConfig", "XDG_CONFIG_HOME", false},
                    NameCase{"OpenAiOrigin", "VESK_OPENAI_BASE", false},
                    NameCase{"AccountOrigin", "FALANDRO_ACCOUNT_BASE", false},
                    NameCase{"CertFile", "SSL_CERT_FILE", false}, NameCase{"CertDir", "SSL_CERT_DIR", false},
                    NameCase{"KeyInLowerCase", "gemini_api_key", false},
                    NameCase{"SettingsAtStart", "VESK_OPEN_SETTINGS", false}),
    test::name_field);

// Names keep the order of their first appearance. The escape byte and the bracket each become a
// question mark, so a name cannot send a terminal sequence when printed, and 100 letters are cut
// to 64 plus three dots.
TEST(Dotenv, IgnoredNamesAreListedOnceAndShownSafely) {
    TempDir dir;
    write_text(dir / ".env",
               "LD_PRELOAD=/tmp/a.so\nGTK_MODULES=x\nLD_PRELOAD=/tmp/b.so\nESC\x1b[31m=vermelho\n" +
                   std::string(100, 'N') + "=longo\n");
    const auto loaded = load_dotenv({dir.path()});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->ignored, (std::vector<std::string>{"LD_PRELOAD", "GTK_MODULES", "ESC??31m",
                                                         std::string(64, 'N') + "..."}));
}

#ifndef _WIN32
// A .env that is no regular file of a reasonable size is passed over, and the next candidate is read: a
// pipe would hold the start for ever, a link to a device would grow without end.
TEST(Dotenv, OnlyARegularFileOfReasonableSizeIsRead) {
    TempDir fifo;
    ASSERT_EQ(::mkfifo((fifo / ".env").c_str(), 0600), 0);
    TempDir device;
    // The link's target decides, not the link itself.
    std::filesystem::create_symlink("/dev/zero", device / ".env");
    TempDir large;
    // Fifteen bytes over the limit: the setting's own line comes on top of a full allowance of
    // padding.
    write_text(large / ".env", "VESK_MMCSS=off\n" + std::string(kMaxDotenvBytes, '#'));
    TempDir good;
    write_text(good / ".env", "VESK_VAD_END_MS=300\n");
    env::unset("VESK_MMCSS");
    env::unset("VESK_VAD_END_MS");
    // The good folder comes last, so reaching it shows that the three before it were passed over.
    const auto loaded = load_dotenv({fifo.path(), device.path(), large.path(), good.path()});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->file, good / ".env");
    EXPECT_FALSE(env::get("VESK_MMCSS"));
    EXPECT_EQ(env::get("VESK_VAD_END_MS"), "300");
    env::unset("VESK_VAD_END_MS");

    // At the limit it is still read.
    TempDir limit;
    const std::string line = "VESK_MMCSS=off\n";
    // The padding is one long comment that brings the file to exactly kMaxDotenvBytes, so the
    // limit is inclusive.
    write_text(limit / ".env", line + std::string(kMaxDotenvBytes - line.size(), '#'));
    EXPECT_EQ(load_dotenv({limit.path()})->file, limit / ".env");
    EXPECT_EQ(env::get("VESK_MMCSS"), "off");
    env::unset("VESK_MMCSS");
}
#endif

}  // namespace
}  // namespace vesk::app
