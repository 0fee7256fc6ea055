#include "platform/protect.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <dpapi.h>

#include <climits>

#include "common/win/wide.h"

namespace vesk::platform {

// DPAPI binds the data to the Windows user: there is no key of our own to name, so the options' key name
// plays no part here.

std::expected<std::string, std::string> protect(std::string_view plain, const ProtectOptions& /*options*/) {
    if (plain.size() > ULONG_MAX) {
        return std::unexpected(win::system_message(ERROR_INVALID_PARAMETER));
    }
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // No description, no extra entropy, no prompt, no flags: the blob opens for this user only.
    if (::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) == 0) {
        return std::unexpected(win::system_message(::GetLastError()));
    }
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return sealed;
}

std::optional<std::string> unprotect(std::string_view data, const ProtectOptions& /*options*/) {
    if (data.empty() || data.size() > ULONG_MAX) {
        return std::nullopt;
    }
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    // Never a dialog: a blob made with a prompt, another user's or a damaged one simply does not open.
    if (::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) == 0) {
        return std::nullopt;
    }
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
}

}  // namespace vesk::platform
