#include "common/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/app_log.h"
#include "common/win/access_list.h"
#include "common/win/wide.h"
#include "support/temp_dir.h"
#include "common/utf8_path.h"

namespace vesk {
namespace {

using test::access_list;
using test::TempDir;

std::filesystem::path u8path(std::string_view utf8) {
    return path_from_utf8(utf8);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().u8string();
        out.emplace_back(name.begin(), name.end());
    }
    std::ranges::sort(out);
    return out;
}

// Through the code under test's plain paths: the library's stream helpers trip -Wnull-dereference here.
std::string read_text(const std::filesystem::path& path) {
    return files::read(path).value_or("<ilegível>");
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    ASSERT_TRUE(files::write(path, text)) << path;
}

// Nobody but the user (and the system itself, which Wine names in every list it reports) may open it. Wine
// keeps an access list as the file's Unix mode, so this is what both it and Windows can show.
bool is_owner_only(const std::filesystem::path& path) {
    const auto user = test::current_user_sid();
    const auto sids = access_list(path).sids;
    return std::ranges::count(sids, user) == 1 && std::ranges::all_of(sids, [&](const std::wstring& sid) {
               return sid == user || sid == L"S-1-5-18";
           });
}

// A user whose profile folder has an accent (C:\Users\João) keeps configuration, keys and logs there: every
// name must reach the system as the same UTF-16 text, never through the ANSI code page.
TEST(WindowsFiles, NonAsciiFolderAndFileNamesRoundTrip) {
    TempDir dir;
    const auto folder = dir.path() / u8path("configuração — 日本") / u8path("Ñandú");
    ASSERT_TRUE(files::create_dirs_private_when_new(folder));
    ASSERT_TRUE(files::write_private(folder / u8path("chaves ção.json"), "{\"k\":1}"));
    ASSERT_TRUE(files::write_atomic(folder / u8path("config ü.toml"), "a = 1\n"));
    {
        auto file = files::AppendFile::create(folder / u8path("transcrição.md"), files::Access::Private);
        ASSERT_TRUE(file) << files::describe(file.error());
        ASSERT_TRUE(file->append("olá"));
    }
    AppLog::open(folder / u8path("falandro é.log"))->line("linha");

    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"configuração — 日本"});
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"chaves ção.json", "config ü.toml",
                                                          "falandro é.log", "transcrição.md"}));
    EXPECT_EQ(files::read(folder / u8path("chaves ção.json")).value(), "{\"k\":1}");
    EXPECT_EQ(files::read_regular(folder / u8path("config ü.toml"), 100).value(), "a = 1\n");
    EXPECT_EQ(files::read(folder / u8path("transcrição.md")).value(), "olá");
    EXPECT_TRUE(files::read(folder / u8path("falandro é.log")).value().ends_with("] linha\n"));
}

// The key store and configuration are replaced whole: the new text over the old, no temporary file left,
// and a failed replace (another program holds the file without letting it be renamed over) keeps the old
// text and leaves nothing behind.
TEST(WindowsFiles, ReplaceOverAnExistingFile) {
    TempDir dir;
    const auto path = dir / "config.toml";
    write_text(path, "antigo e mais comprido\n");
    ASSERT_TRUE(files::write_atomic(path, "novo\n"));
    EXPECT_EQ(read_text(path), "novo\n");
    ASSERT_TRUE(files::write_private(path, "segredo\n"));
    EXPECT_EQ(read_text(path), "segredo\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});

    {
        const win::UniqueHandle holder(
            ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
        const auto replaced = files::write_atomic(path, "bloqueado\n");
        ASSERT_FALSE(replaced);
        EXPECT_FALSE(files::describe(replaced.error()).empty());
    }
    EXPECT_EQ(read_text(path), "segredo\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
    EXPECT_FALSE(files::write_atomic(dir / "sem-pasta" / "x", "x"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

// Files that hold secrets or conversations, and the folders made for them, are the user's only: a
// protected access list with the user alone, even over an older file that others could read. A folder that
// already existed keeps its own list.
TEST(WindowsFiles, PrivateFilesAndFoldersAreTheUsersOnly) {
    TempDir dir;
    std::filesystem::create_directory(dir / "existente");
    ASSERT_FALSE(is_owner_only(dir / "existente"));
    ASSERT_TRUE(files::create_dirs_private_when_new(dir / "existente" / "a" / "b"));
    EXPECT_FALSE(is_owner_only(dir / "existente"));
    EXPECT_TRUE(is_owner_only(dir / "existente" / "a"));
    EXPECT_TRUE(is_owner_only(dir / "existente" / "a" / "b"));
    EXPECT_TRUE(files::create_dirs_private_when_new(dir / "existente" / "a" / "b"));  // already there
    write_text(dir / "arquivo", "x");
    EXPECT_FALSE(files::create_dirs_private_when_new(dir / "arquivo" / "dentro"));

    ASSERT_TRUE(files::create_private_dirs(dir / "existente"));
    EXPECT_TRUE(is_owner_only(dir / "existente"));

    const auto keys = dir / "chaves.json";
    write_text(keys, "antigo");
    ASSERT_FALSE(is_owner_only(keys));
    ASSERT_TRUE(files::write_private(keys, "novo"));
    EXPECT_TRUE(is_owner_only(keys));
    ASSERT_TRUE(files::write_atomic(keys, "de novo"));  // a plain replace keeps the private list
    EXPECT_TRUE(is_owner_only(keys));

    const auto transcript = dir / "conversa.md";
    write_text(transcript, "antigo e mais comprido\n");
    {
        auto file = files::AppendFile::create(transcript, files::Access::Private);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->append("um "));
        ASSERT_TRUE(file->append("dois\n"));
        ASSERT_TRUE(file->close());
        EXPECT_FALSE(file->append("depois de fechado"));
    }
    EXPECT_EQ(read_text(transcript), "um dois\n");
    EXPECT_TRUE(is_owner_only(transcript));
    ASSERT_TRUE(files::AppendFile::create(dir / "pacote.part", files::Access::Shared));
    EXPECT_FALSE(is_owner_only(dir / "pacote.part"));

    const auto log_path = dir / "antigo.log";
    write_text(log_path, "[1] antes\n");
    {
        const auto log = AppLog::open(log_path);
        ASSERT_TRUE(log->is_open());
        log->line("depois");
        // Another writer of the same log (a second start) lands after it, never over it.
        AppLog::open(log_path)->line("outro");
        log->line("fim");
    }
    EXPECT_TRUE(is_owner_only(log_path));
    const std::string text = read_text(log_path);
    EXPECT_TRUE(text.starts_with("[1] antes\n[")) << text;
    EXPECT_NE(text.find("] depois\n["), std::string::npos) << text;
    EXPECT_NE(text.find("] outro\n["), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("] fim\n")) << text;
}

// A file found where others may write is read only when it is a disk file of a bounded size.
TEST(WindowsFiles, ReadRegularOnlyADiskFileWithinTheLimit) {
    TempDir dir;
    write_text(dir / "pequeno", "abc");
    EXPECT_EQ(files::read_regular(dir / "pequeno", 3).value(), "abc");
    EXPECT_EQ(files::read_regular(dir / "pequeno", 2).error(), std::errc::file_too_large);
    EXPECT_EQ(files::read_regular(dir.path(), 100).error(), std::errc::invalid_argument);
    EXPECT_EQ(files::read_regular(dir / "NUL", 100).error(), std::errc::invalid_argument);
    EXPECT_EQ(files::read_regular(dir / "nada", 100).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(files::read(dir / "nada").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(files::read_regular(dir / "sem-pasta" / "x", 100).error(),
              std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vesk
