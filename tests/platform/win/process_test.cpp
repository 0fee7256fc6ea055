#include "platform/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/win/wide.h"
#include "platform/spawn.h"
#include "platform/win/child.h"
#include "support/temp_dir.h"
#include "common/utf8_path.h"

namespace vesk::platform {
namespace {

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// What a child received, through its own command-line parser.
std::vector<std::string> received_by_child(const std::vector<std::string>& args) {
    test::TempDir dir;
    const auto out = dir.path() / path_from_utf8("saída ç.bin");
    std::vector<std::string> argv = {"args", utf8(out)};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto pid = spawn_program(test::child_program(), argv);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error());
    if (!pid) {
        return {};
    }
    EXPECT_TRUE(test::wait_for_exit(*pid));
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }));
    return test::null_separated(files::read(out).value_or(""));
}

// Restart passes the configuration path and the options through CreateProcessW's one command line: each
// argument must come out in the child exactly as it went in, whatever spaces, quotes and backslashes it has.
TEST(SpawnProgram, AwkwardArgumentsReachTheChildIntact) {
    const std::vector<std::string> args = {
        "simples",
        "com espaço",
        "",
        "aspas \"no\" meio",
        "\"",
        "termina\\",
        "C:\\Pasta com espaço\\",
        "barras\\\\\"antes\"",
        "\\\\servidor\\pasta",
        "tab\there",
        "não ASCII — 日本",
        "--config=C:\\Users\\João\\config.toml",
        "a\\\\b",
    };
    EXPECT_EQ(received_by_child(args), args);
    EXPECT_EQ(received_by_child({}), std::vector<std::string>{});
}

// A child (a restart, an opener) inherits everything but the service keys, which stay with this program.
TEST(SpawnProgram, TheChildEnvironmentHoldsNoWithheldVariable) {
    env::set("VESK_TESTE_CHAVE", "segredo");
    env::set("VESK_TESTE_VISIVEL", "valor — ç");
    env::withhold_from_children("VESK_TESTE_CHAVE");
    test::TempDir dir;
    const auto out = dir / "env.bin";
    const auto pid = spawn_program(test::child_program(), {"env", utf8(out)});
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(test::wait_for_exit(*pid));
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }));
    const auto entries = test::null_separated(files::read(out).value_or(""));
    EXPECT_EQ(std::ranges::count(entries, std::string("VESK_TESTE_VISIVEL=valor — ç")), 1);
    EXPECT_TRUE(std::ranges::none_of(entries,
                                     [](const std::string& e) { return e.starts_with("VESK_TESTE_CHAVE"); }));
    EXPECT_EQ(env::get("VESK_TESTE_CHAVE"), "segredo");
    env::unset("VESK_TESTE_CHAVE");
    env::unset("VESK_TESTE_VISIVEL");
}

TEST(SpawnProgram, AMissingProgramIsAnErrorAndTheIdIsOurs) {
    const auto missing = spawn_program("programa-que-nao-existe-vesk", {});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_FALSE(spawn_detached("C:\\nao\\existe\\vesk.exe", {}));
    EXPECT_EQ(current_process_id(), static_cast<ProcessId>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace vesk::platform
