#pragma once

#include <string>
#include <vector>

namespace vesk::platform::win_backend {

// One command line that the C runtime's parser (CommandLineToArgvW, MSVCRT, MinGW) splits back into
// exactly `args`: an argument with white space or quotes is quoted, a backslash run before a quote or
// before the closing quote is doubled, a quote is escaped.
std::wstring command_line(const std::vector<std::string>& args);

// The environment block CreateProcessW takes: "NAME=value\0" entries in the given order, then "\0".
std::wstring environment_block(const std::vector<std::string>& entries);

}  // namespace vesk::platform::win_backend
