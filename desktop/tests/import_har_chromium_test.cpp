#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ipc_session.hpp"
#include "support/peers.hpp"

namespace morvane::desktop {
namespace {

// A browser's own recording of a loopback page, read through morvane-ipc, gives back the
// requests the page's server received: method, URL, headers and body.
TEST(ChromiumHar, ImportsAsTheServerReceivedIt) {
    const std::string script = std::string(std::getenv("MORVANE_SOURCE_DIR")) + "/tests/peers/har-recording.test.mjs";
    EXPECT_TRUE(engine::testing::run_command("MORVANE_IPC='" + testing::ipc_tool() +
                                             "' node --test --test-reporter=spec '" + script + "' 1>&2"));
}

}  // namespace
}  // namespace morvane::desktop
