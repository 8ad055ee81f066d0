#include "support/child_peak.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace morvane::engine::testing {
namespace {

using namespace std::chrono_literals;

// Each call of a test runs its own work in the child, the parent's text reaches it, and a child
// whose work never ends is killed at the deadline rather than waited on.
TEST(ChildPeak, EachCallRunsItsOwnWorkAndAChildThatHangsIsKilled) {
    const ChildPeak first = run_in_child([] { return 5; });
    const ChildPeak second = run_in_child("from the parent", [](const std::string& text) { return text == "from the parent" ? 7 : 1; });
    EXPECT_TRUE(first.exited);
    EXPECT_EQ(first.code, 5);
    EXPECT_GE(first.rise_kib, 0);
    EXPECT_EQ(second.code, 7);
    const ChildPeak hung = run_in_child([] {
        for (;;) ::pause();
        return 0;
    }, 1024, 1s);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_FALSE(hung.exited);
}

}  // namespace
}  // namespace morvane::engine::testing
