#pragma once

namespace vesk::app {

// The program's entry: prepares the environment, chooses the configuration and dispatches on the first
// command word. Returns the process exit code.
int main_entry(int argc, char** argv);

}  // namespace vesk::app
