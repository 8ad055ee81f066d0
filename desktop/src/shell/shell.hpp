#pragma once

#include "lib/run.hpp"

namespace morvane::desktop {

class App;

// The window shell: opens the configured window on the page bundle, runs the setup hook and
// the GTK event loop until the last window closes. Answers the exit status.
int run_shell(App& app, const ShellOptions& options);

// Sets the web engine's start-up options; called before any thread starts, as it writes the
// environment the web view's processes inherit.
void prepare_web_engine();

}  // namespace morvane::desktop
