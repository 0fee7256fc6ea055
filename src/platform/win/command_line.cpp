#include "platform/win/command_line.h"

#include "common/win/wide.h"

namespace vesk::platform::win_backend {

namespace {

void append_quoted(std::wstring& out, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        out += arg;
        return;
    }
    out += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // Before the closing quote every backslash is doubled, so none escapes it.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            // Backslashes not before a quote are taken literally.
            out.append(backslashes, L'\\');
            out += *it;
        }
    }
    out += L'"';
}

}  // namespace

std::wstring command_line(const std::vector<std::string>& args) {
    std::wstring out;
    for (const auto& arg : args) {
        if (!out.empty()) {
            out += L' ';
        }
        append_quoted(out, win::to_wide(arg));
    }
    return out;
}

std::wstring environment_block(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const auto& entry : entries) {
        // An entry with a null inside would end the block early; none comes from a real environment.
        if (entry.empty() || entry.find('\0') != std::string::npos) {
            continue;
        }
        block += win::to_wide(entry);
        block += L'\0';
    }
    // An empty block still needs its two terminating nulls.
    if (block.empty()) {
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace vesk::platform::win_backend
