#pragma once

#include <span>

namespace morvane::desktop {

// How the program was started. `automation`: a WebDriver session may take the windows over;
// WebKitWebDriver starts the program with "--automation" for that.
struct ShellOptions {
    bool automation = false;
};

// Reads the one switch the program knows; every other argument is left alone.
ShellOptions read_options(std::span<const char* const> args);

// Assembles the application and runs the window shell's event loop on this thread until the
// last window closes; answers the process's exit status.
int run(const ShellOptions& options = {});

}  // namespace morvane::desktop
