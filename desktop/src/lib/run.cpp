#include "lib/run.hpp"

#include <cstdio>

#include "lib/app.hpp"
#include "shell/shell.hpp"

namespace morvane::desktop {

int run() {
    auto app = App::assemble(embedded_assets());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return 1;
    }
    return run_shell(**app);
}

}  // namespace morvane::desktop
