#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/app_log.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Files that hold conversations and downloads: written from the start in pieces, an older file of the
// name emptied, and a private one closed to others even when the older file was not.
TEST(AppendFile, EmptiesAnOlderFileAndKeepsAPrivateOnePrivate) {
    TempDir dir;
    const auto path = dir / "conversa.md";
    write_text(path, "antigo e mais comprido\n");
    ::chmod(path.c_str(), 0644);
    auto file = files::AppendFile::create(path, files::Access::Private);
    ASSERT_TRUE(file) << files::describe(file.error());
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(file->append("um "));
    ASSERT_TRUE(file->append("dois\n"));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_text(path), "um dois\n");
    EXPECT_FALSE(file->append("depois de fechado"));

    auto shared = files::AppendFile::create(dir / "pacote.part", files::Access::Shared);
    ASSERT_TRUE(shared);
    EXPECT_EQ(mode_of(dir / "pacote.part") & 0600u, 0600u);

    EXPECT_FALSE(files::AppendFile::create(dir / "sem-pasta" / "x", files::Access::Private));
}

// A file found where others may write (a .env in the working folder) is read only when it is a regular
// file of a bounded size: a pipe would hold the reader, a link to a device would never end.
TEST(ReadRegular, OnlyARegularFileWithinTheLimit) {
    TempDir dir;
    write_text(dir / "pequeno", "abc");
    EXPECT_EQ(files::read_regular(dir / "pequeno", 3).value(), "abc");
    EXPECT_EQ(files::read_regular(dir / "pequeno", 2).error(), std::errc::file_too_large);

    ASSERT_EQ(::mkfifo((dir / "fila").c_str(), 0600), 0);
    EXPECT_EQ(files::read_regular(dir / "fila", 100).error(), std::errc::invalid_argument);
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    EXPECT_EQ(files::read_regular(dir / "zero", 100).error(), std::errc::invalid_argument);
    EXPECT_EQ(files::read_regular(dir.path(), 100).error(), std::errc::invalid_argument);
    EXPECT_EQ(files::read_regular(dir / "nada", 100).error(), std::errc::no_such_file_or_directory);
}

TEST(CreateDirsPrivateWhenNew, NewFoldersArePrivateAndOldOnesKeepTheirMode) {
    TempDir dir;
    std::filesystem::create_directory(dir / "existente");
    ::chmod((dir / "existente").c_str(), 0755);
    ASSERT_TRUE(files::create_dirs_private_when_new(dir / "existente" / "a" / "b"));
    EXPECT_EQ(mode_of(dir / "existente"), 0755u);
    EXPECT_EQ(mode_of(dir / "existente" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "existente" / "a" / "b"), 0700u);
    EXPECT_TRUE(files::create_dirs_private_when_new(dir / "existente" / "a" / "b"));  // already there

    write_text(dir / "arquivo", "x");
    EXPECT_FALSE(files::create_dirs_private_when_new(dir / "arquivo" / "dentro"));
}

TEST(AppLogFile, IsTheOwnersOnlyFromTheFirstLine) {
    TempDir dir;
    {
        const auto log = AppLog::open(dir / "novo.log");
        log->line("primeira");
    }
    EXPECT_EQ(mode_of(dir / "novo.log"), 0600u);

    write_text(dir / "antigo.log", "[1] antes\n");
    ::chmod((dir / "antigo.log").c_str(), 0644);
    {
        const auto log = AppLog::open(dir / "antigo.log");
        log->line("depois");
    }
    EXPECT_EQ(mode_of(dir / "antigo.log"), 0600u);
    const std::string text = read_text(dir / "antigo.log");
    EXPECT_TRUE(text.starts_with("[1] antes\n[")) << text;
    EXPECT_TRUE(text.ends_with("] depois\n")) << text;
}

}  // namespace
}  // namespace vesk
