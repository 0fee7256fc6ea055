#pragma once

#include <filesystem>

namespace vesk::platform {

// Records a fatal error (an uncaught exception that ends the program, or a crash signal) with a backtrace,
// appending "PANIC: <what>\n<backtrace>" to "falandro.log" and writing it as the whole of
// "falandro-erro.txt" in `dir`, then hands over to the handler that was installed before. Works on any
// thread; the signal path only uses async-signal-safe calls.
void install_fatal_recorder(const std::filesystem::path& dir);

}  // namespace vesk::platform
