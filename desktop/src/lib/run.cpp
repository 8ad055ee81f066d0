/*
 * Reads the start options, assembles the application and hands it to the window shell. The test
 * endpoints are applied only under "--automation", from the callback given to `assemble`. If
 * assembly fails, the message goes to stderr and the exit status is 1.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <string_view>

#include "commands/ai.hpp"
#include "commands/sync/client.hpp"
#include "commands/tunnel/tunnel.hpp"
#include "lib/app.hpp"
#include "shell/shell.hpp"

namespace morvane::desktop {

ShellOptions read_options(std::span<const char* const> args) {
    ShellOptions options;
    // Skips the program's own name; the test for an empty list keeps `subspan` within range.
    for (std::string_view arg : args.subspan(args.empty() ? 0 : 1))
        if (arg == "--automation") options.automation = true;
    return options;
}

int run(const ShellOptions& options) {
    prepare_web_engine();
    auto app = App::assemble(embedded_assets(), [&](AppContext& context) {
        if (options.automation) {
            apply_test_update_feed(context.updater);
            commands::ai::apply_test_endpoint();
            commands::sync::apply_test_cloud_url();
            commands::tunnel::apply_test_tunnel_url();
        }
    });
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return 1;
    }
    return run_shell(**app, options);
}

}  // namespace morvane::desktop
