#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

// The arguments after the program's name, as UTF-8. On Windows they come from the wide command line: the
// narrow argv there is in the ANSI code page, which cannot hold every name.
std::vector<std::string> program_arguments(int argc, char** argv);

// Standard output and error for a program with no console of its own (Windows builds it for the window
// subsystem): what a caller redirected stays redirected; started from a console without redirection, the
// text goes to that console. Nothing to do elsewhere.
void connect_standard_streams();

// Whether the program was started in the user's desktop session, as a desktop program is (a display on
// Linux, the user's own window station on Windows), rather than from a service or a remote terminal.
bool started_on_a_desktop();

}  // namespace vesk::platform
