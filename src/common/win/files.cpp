/*
 * Reads, replaces and appends to files through the Win32 API, reporting failures as error codes
 * instead of throwing them. Both atomic writers meet in replace_with, which fills a temporary file
 * and renames it over the target; they differ only in the access list they hand it. Writing goes
 * through write_all and reading through read_to_end, whichever entry point was used. The system
 * keeps one last-error value per thread, so it has to be fetched before any cleanup call that may
 * overwrite it.
 */
#include "common/files.h"

#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/win/owner_only.h"
#include "common/win/wide.h"

namespace vesk::files {

namespace {

using win::last_error;
using win::UniqueHandle;

// Readers let others replace or remove the file meanwhile, as POSIX does.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::expected<void, std::error_code> write_all(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        // WriteFile takes a 32-bit length, so each call is capped at 1 GiB and the cast loses
        // nothing; 2.5 GiB takes at least three calls.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (::WriteFile(file, content.data(), chunk, &written, nullptr) == 0) {
            return std::unexpected(last_error());
        }
        // Moves on by what was really written, which may be less than the chunk.
        content.remove_prefix(written);
    }
    return {};
}

// Everything left to read, up to `max_bytes` (more is file_too_large).
std::expected<std::string, std::error_code> read_to_end(HANDLE file, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(file, buf, sizeof buf, &n, nullptr) == 0) {
            return std::unexpected(last_error());
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) {
            return out;
        }
        out.append(buf, n);
        // Checked after each block, so the string passes the limit by one buffer at most before
        // the read is given up. Exactly max_bytes is still accepted.
        if (out.size() > max_bytes) {
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
    }
}

// Gives an invalid handle on failure; callers test it and fetch the last error straight away.
UniqueHandle open_for_reading(const std::filesystem::path& path) {
    return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Readers of `path` see either the old content or the new, never a half-written file. A null
// `security` gives the temporary file the default access list, and the rename carries its list
// over to the target.
std::expected<void, std::error_code> replace_with(const std::filesystem::path& path, std::string_view content,
                                                  const SECURITY_ATTRIBUTES* security) {
    std::random_device rd;
    // Appended to the full name, as in "a.json.0012ab34.tmp", so the file sits in the target's
    // folder: the rename then stays on one volume, and MoveFileExW is not allowed to copy here.
    const auto temp = std::filesystem::path(path).concat(fmt::format(".{:08x}.tmp", rd()));
    // Share mode 0 keeps others from opening the file while it is being filled. CREATE_NEW makes a
    // name clash an error rather than overwriting another writer's file.
    UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0,
                                    const_cast<SECURITY_ATTRIBUTES*>(security), CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return std::unexpected(last_error());
    }
    // The code comes in as an argument, so it is already fetched when the cleanup below changes
    // the last error.
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        // The handle shares no delete access, so it must be closed before the file can be deleted.
        file.reset();
        ::DeleteFileW(temp.c_str());
        return std::unexpected(ec);
    };
    if (auto w = write_all(file.get(), content); !w) {
        return fail(w.error());
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on a file with missing data.
    if (::FlushFileBuffers(file.get()) == 0) {
        return fail(last_error());
    }
    // An open handle without delete sharing would make the rename fail.
    file.reset();
    // Write-through: the call returns once the new name is on disk, like the folder's fsync on POSIX.
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        // Fetched before DeleteFileW, which may set an error of its own.
        const auto ec = last_error();
        ::DeleteFileW(temp.c_str());
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace

// Has no size limit and no check of the file type; read_regular has both.
std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
    const auto file = open_for_reading(path);
    if (!file) {
        return std::unexpected(last_error());
    }
    return read_to_end(file.get(), std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
    // A folder cannot be opened as a file at all; say what POSIX says of it.
    if (const DWORD attributes = ::GetFileAttributesW(path.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // When the attributes cannot be read at all, this check is passed over and the open below
        // reports the reason.
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const auto file = open_for_reading(path);
    if (!file) {
        return std::unexpected(last_error());
    }
    // Pipes and devices (a name like NUL or CON reaches one anywhere) are not disk files.
    LARGE_INTEGER size{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::GetFileSizeEx(file.get(), &size) == 0) {
        return std::unexpected(last_error());
    }
    // Turns down a large file before any of it is read.
    if (static_cast<std::uintmax_t>(size.QuadPart) > max_bytes) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    // Still bounded: the file may grow after its size was read.
    return read_to_end(file.get(), max_bytes);
}

// Empties an existing file before writing, so a failure midway leaves it cut short; write_atomic
// keeps the old content in that case.
std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view content) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return std::unexpected(last_error());
    }
    return write_all(file.get(), content);
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view content) {
    // Keep the access list of the file being replaced (a secrets file must stay private); a new file
    // takes its folder's.
    DWORD size = 0;
    ::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    // The call above only asks for the size. It stays 0 when there is no file to ask about, and
    // `security` then stays null.
    std::vector<std::uint8_t> descriptor(size);
    SECURITY_ATTRIBUTES kept{};
    const SECURITY_ATTRIBUTES* security = nullptr;
    if (size > 0 &&
        ::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size) != 0) {
        kept.nLength = sizeof kept;
        // `kept` points into `descriptor`, so both must live until replace_with returns.
        kept.lpSecurityDescriptor = descriptor.data();
        security = &kept;
    }
    return replace_with(path, content, security);
}

std::expected<void, std::error_code> write_private(const std::filesystem::path& path,
                                                   std::string_view content) {
    // The temporary file is the user's only from its creation (CREATE_NEW, so never an existing one) and
    // replaces the old file with that access list.
    const auto* security = win::owner_only_attributes();
    // Stops here because a null pointer would make replace_with create the file with the default
    // access list.
    if (security == nullptr) {
        return std::unexpected(win::error_from(ERROR_INVALID_SECURITY_DESCR));
    }
    return replace_with(path, content, security);
}

// Restricts `dir` itself, even if it was there already; parents created on the way keep their
// default access list.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder.
    const UniqueHandle folder(::CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) {
        return std::unexpected(last_error());
    }
    return win::make_owner_only(folder.get());
}

// Leaves existing folders as they are and gives every folder it creates the owner-only list,
// parents included.
std::expected<void, std::error_code> create_dirs_private_when_new(const std::filesystem::path& dir) {
    const auto* security = win::owner_only_attributes();
    if (security == nullptr) {
        return std::unexpected(win::error_from(ERROR_INVALID_SECURITY_DESCR));
    }
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    // Climbs from `dir` to the nearest folder that exists. With only "a" present, "a/b/c" collects
    // "a/b/c" and then "a/b".
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // A root is its own parent, so without this a missing drive would loop forever.
        if (p == p.parent_path()) {
            break;
        }
    }
    // Goes backwards, parents first, because CreateDirectoryW makes one level at a time. A folder
    // that appeared since the check above is accepted.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The access list is given at creation: no moment where others could open it.
        if (::CreateDirectoryW(it->c_str(), const_cast<SECURITY_ATTRIBUTES*>(security)) == 0 &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

// Starts from an empty file: CREATE_ALWAYS drops the content of an older one. Others may read it
// while it is open, but not write or delete it.
std::expected<AppendFile, std::error_code> AppendFile::create(const std::filesystem::path& path,
                                                              Access access) {
    const bool owner_only = access == Access::Private;
    const auto* security = owner_only ? win::owner_only_attributes() : nullptr;
    if (owner_only && security == nullptr) {
        return std::unexpected(win::error_from(ERROR_INVALID_SECURITY_DESCR));
    }
    // WRITE_DAC is the right needed to change the access list through this handle later on.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | (owner_only ? WRITE_DAC : 0),
                                    FILE_SHARE_READ, const_cast<SECURITY_ATTRIBUTES*>(security),
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return std::unexpected(last_error());
    }
    // An older file of the name keeps its access list through CREATE_ALWAYS.
    if (owner_only && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        (void)win::make_owner_only(file.get());
    }
    // release() hands the handle over to the AppendFile, which closes it from now on.
    return AppendFile(reinterpret_cast<Native>(file.release()));
}

// -1 marks an object without a file; leaving it in `other` keeps the handle from being closed
// twice.
AppendFile::AppendFile(AppendFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this test, moving an object onto itself would close its own file.
    if (this != &other) {
        (void)close();
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

// An error on closing is lost here; a caller who needs to know must call close() first.
AppendFile::~AppendFile() {
    (void)close();
}

// Each write continues at the handle's own position, which is the end of what was appended before.
std::expected<void, std::error_code> AppendFile::append(std::string_view content) {
    if (native_ == -1) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    return write_all(reinterpret_cast<HANDLE>(native_), content);
}

std::expected<void, std::error_code> AppendFile::close() {
    if (native_ == -1) {
        return {};
    }
    // Marked closed before the result is known, so a failed close is not tried again and a second
    // call succeeds without doing anything.
    if (::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1))) == 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::string describe(const std::error_code& ec) {
    // The system's own words for its codes (libstdc++ would give the C library's text for the number).
    if (ec.category() == std::system_category()) {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`,
        // hence the cast of a pointer to the pointer; LocalFree must release it.
        const DWORD n = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (n > 0 && text != nullptr) {
            std::string message = win::to_utf8(std::wstring_view(text, n));
            ::LocalFree(text);
            // System messages end in a full stop and a line break, which would sit badly before
            // the number: code 5 in English reads "Access is denied (os error 5)".
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                        message.back() == ' ' || message.back() == '.')) {
                message.pop_back();
            }
            return fmt::format("{} (os error {})", message, ec.value());
        }
    }
    // Reached by codes of other categories, such as file_too_large from read_to_end, and by system
    // codes that have no message.
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace vesk::files
