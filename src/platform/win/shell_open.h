#pragma once

#include <string>

namespace vesk::platform::win_backend {

// Hands a URL or a file to the shell's "open" verb on a thread of its own (the shell wants COM on the
// calling thread and may take a while) and returns at once.
void shell_open(std::wstring target);

}  // namespace vesk::platform::win_backend
