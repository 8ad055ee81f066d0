#pragma once

namespace morvane::desktop {

// Assembles the application and runs the window shell's event loop on this thread until the
// last window closes; answers the process's exit status.
int run();

}  // namespace morvane::desktop
