/*
 * Derives one stable name from a configuration folder, so that separate processes given the same
 * folder meet at the same system objects. The path is first reduced to one spelling, then hashed,
 * and the start of the hash becomes the name's digits. Any change to these steps changes the name,
 * and programs built before and after it would no longer find each other.
 */
#include "platform/win/instance_names.h"

#include <windows.h>

#include "common/sha256.h"
#include "common/win/wide.h"

namespace vesk::platform::win_backend {

namespace {

std::wstring canonical_text(const std::filesystem::path& dir) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(dir, ec);
    if (ec) {
        absolute = dir;
    }
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    std::wstring text = (ec ? absolute : canonical).lexically_normal().wstring();
    // Stops at three characters so that a root such as "C:\" keeps its separator, while "C:\conf\"
    // becomes "C:\conf".
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    for (auto& c : text) {
        c = c == L'/' ? L'\\' : c;
    }
    std::wstring folded(text.size() + 8, L'\0');
    const int n =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                        folded.data(), static_cast<int>(folded.size()), nullptr, nullptr, 0);
    if (n <= 0) {
        return text;
    }
    folded.resize(static_cast<std::size_t>(n));
    return folded;
}

}  // namespace

std::wstring instance_name(const std::filesystem::path& config_dir) {
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    const auto digest = Sha256::digest(win::to_utf8(canonical_text(config_dir)));
    std::wstring name = L"falandro-";
    // Half of the 32-byte digest gives the 32 digits; a byte 0xA7 adds "a7".
    for (std::size_t i = 0; i < 16; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 0x0F];
    }
    return name;
}

}  // namespace vesk::platform::win_backend
