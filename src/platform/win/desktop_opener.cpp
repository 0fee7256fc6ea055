#include "platform/desktop_opener.h"

#include "common/utf8_path.h"
#include "platform/spawn.h"
#include "platform/win/shell_open.h"

namespace vesk::platform {

// The program's files (its configuration, log, minutes, transcripts) are text: Notepad shows each, where
// the shell's "open" finds no program for a .toml or a .md file on a stock Windows and asks the user.
void open_with_desktop(const std::filesystem::path& path) {
    if (!spawn_detached("notepad", {utf8_of(path)})) {
        win_backend::shell_open(path.wstring());
    }
}

}  // namespace vesk::platform
