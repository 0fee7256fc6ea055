/*
 * Lets tests see who may open a file by reading its access list back from Windows as SID strings.
 * Tests compare those entries with the SID of the user running them, both in the text form made by
 * one shared helper.
 */
#pragma once

#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// Who a file or folder lets in, as the system reports it: whether the list ignores the parent's, and the
// SID of every entry.
struct AccessList {
    bool is_protected = false;
    std::vector<std::wstring> sids;
};

inline std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    std::wstring out;
    if (::ConvertSidToStringSidW(sid, &text) != 0) {
        out = text;
        ::LocalFree(text);
    }
    return out;
}

inline AccessList access_list(const std::filesystem::path& path) {
    AccessList out;
    DWORD size = 0;
    ::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    // The call above passes no buffer and only learns the size needed; a size still 0 means the
    // list could not be read, and the result stays empty.
    std::vector<std::uint8_t> buffer(size);
    auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(buffer.data());
    if (size == 0 ||
        ::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor, size, &size) == 0) {
        return out;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    // No SIDs does not mean nobody gets in: a null list grants everyone access. Callers should
    // look for the SID they expect.
    if (::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) == 0 || present == FALSE ||
        acl == nullptr) {
        return out;
    }
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (::GetAce(acl, i, &ace) != 0) {
            // The SID is stored inside the entry, starting at SidStart. Whether the entry allows
            // or denies is not recorded.
            out.sids.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
        }
    }
    return out;
}

inline std::wstring current_user_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    // The SID points into `user`, so it is turned into text before that buffer goes.
    return sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

}  // namespace vesk::test
