/*
 * Reads, writes and replaces files through raw POSIX descriptors, turning errno into
 * std::error_code. Readers share one loop that collects the content under a size limit, writers
 * share one that pushes out every byte, and both resume when a signal interrupts them. A
 * replacement goes through a temporary file in a fixed order (write, flush, close, rename, flush
 * the folder), so the old content stands until the new one is complete. AppendFile instead owns
 * one open descriptor until it is closed, moved from or destroyed.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesk::files {

namespace {

// Call it directly after the failing call, since a later close or unlink may overwrite errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// write may take less than it was given: of 10 bytes, a return of 4 leaves 6 for the next round.
// On failure the bytes already written stay in the file.
std::expected<void, std::error_code> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

namespace {

// Everything left to read from `fd`, up to `max_bytes` (more is file_too_large); the caller closes it.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // Tested after appending, so memory can pass the limit by no more than one buffer. With a
        // limit of 100, a file of 100 bytes is returned and one of 101 is refused.
        if (out.size() > max_bytes) {
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
    }
}

}  // namespace

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    auto content = read_to_end(fd, std::numeric_limits<std::size_t>::max());
    ::close(fd);
    return content;
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    std::expected<std::string, std::error_code> content;
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file that was checked is the one read
    // even when the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        content = std::unexpected(last_error());
    } else if (!S_ISREG(st.st_mode)) {
        content = std::unexpected(std::make_error_code(std::errc::invalid_argument));
    } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        content = std::unexpected(std::make_error_code(std::errc::file_too_large));
    } else {
        // Still bounded: the file may grow after its size was read.
        content = read_to_end(fd, max_bytes);
    }
    ::close(fd);
    return content;
}

std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    auto written = write_all(fd, content);
    // close runs even after a failed write, being the left operand. Its own error is reported only
    // when the writes succeeded, so the first failure wins.
    if (::close(fd) != 0 && written) {
        return std::unexpected(last_error());
    }
    return written;
}

namespace {

std::expected<void, std::error_code> replace_with(const std::filesystem::path& path, std::string_view content,
                                                  mode_t mode) {
    std::random_device rd;
    // Stays in the target's folder, since rename cannot cross file systems: 0x1a2b for "a.txt"
    // gives "a.txt.00001a2b.tmp". With O_EXCL below, a name already taken is an error instead of
    // an overwritten file.
    const auto temp = std::filesystem::path(path).concat(fmt::format(".{:08x}.tmp", rd()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    // The error arrives by value, read from errno before close and unlink can change it.
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(ec);
    };
    if (auto w = write_all(fd, content); !w) {
        return fail(w.error());
    }
    if (::fsync(fd) != 0) {
        return fail(last_error());
    }
    // Not through fail: the descriptor must not be closed a second time, when its number may
    // already belong to another thread's file.
    if (::close(fd) != 0) {
        const auto ec = last_error();
        ::unlink(temp.c_str());
        return std::unexpected(ec);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const auto ec = last_error();
        ::unlink(temp.c_str());
        return std::unexpected(ec);
    }
    // The rename itself is kept only once the folder's entry is on disk: a crash right after would
    // otherwise bring the old file back, or none.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Best effort: the new content already stands under its name, so a folder that cannot be
    // opened or flushed is not reported.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view content) {
    // Keep the permissions of the file being replaced (a secrets file must stay private).
    mode_t mode = 0644;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        // The mask drops the file type: 0100600 gives 0600. When there is no file to replace, 0644
        // stays.
        mode = st.st_mode & 07777;
    }
    return replace_with(path, content, mode);
}

std::expected<void, std::error_code> write_private(const std::filesystem::path& path,
                                                   std::string_view content) {
    // The temporary file is created 0600 (O_EXCL, so never an existing one) and renamed over the old file.
    return replace_with(path, content, 0600);
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    // Applied to the last folder even when it existed before; parents created on the way keep
    // their default mode.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<AppendFile, std::error_code> AppendFile::create(const std::filesystem::path& path,
                                                              Access access) {
    const mode_t mode = access == Access::Private ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    // An older file of the same name keeps its mode through O_TRUNC.
    if (struct stat st{}; access == Access::Private && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_mode & 0777) != 0600) {
        (void)::fchmod(fd, 0600);
    }
    return AppendFile(static_cast<Native>(fd));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

// The file held so far is closed first, or its descriptor would leak. Without the self-check,
// moving an object onto itself would close its own file.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    (void)close();
}

std::expected<void, std::error_code> AppendFile::append(std::string_view content) {
    if (native_ < 0) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    return write_all(static_cast<int>(native_), content);
}

std::expected<void, std::error_code> AppendFile::close() {
    if (native_ < 0) {
        return {};
    }
    // The member becomes -1 before the result is known, so a failed close is not retried and a
    // second call succeeds without doing anything.
    const int rc = ::close(static_cast<int>(std::exchange(native_, -1)));
    if (rc != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> create_dirs_private_when_new(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Walks up to the nearest existing ancestor, deepest folder first. For "a/b/" with nothing
    // there it gathers "a/b/", "a/b" and "a"; a relative path ends at the empty one.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    // Outermost first, because mkdir needs the parent to exist. EEXIST is accepted: another
    // process may have been quicker, and "a/b/" names the folder "a/b" just made.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The mode is given at creation: no moment where others could open it.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

std::string describe(const std::error_code& ec) {
    // strerror's English text with the OS code, the way the system reports it.
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace vesk::files
