#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/held_parts.hpp"

namespace morvane::desktop {
namespace {

TEST(HeldParts, EachPartIsServedOnceUnderItsOwnUnguessableName) {
    HeldParts held;
    const std::string a = held.hold("first");
    const std::string b = held.hold("second");
    ASSERT_TRUE(a.starts_with(HeldParts::path_prefix));
    EXPECT_EQ(a.size(), HeldParts::path_prefix.size() + 32);
    EXPECT_NE(a, b);
    EXPECT_EQ(held.take(b), "second");
    EXPECT_EQ(held.take(b), std::nullopt);
    EXPECT_EQ(held.take(std::string(HeldParts::path_prefix) + "0"), std::nullopt);
    EXPECT_EQ(held.take(a), "first");
    EXPECT_EQ(held.total_bytes(), 0u);
}

TEST(HeldParts, PartsNoPageCameForGoOldestFirst) {
    HeldParts held;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i <= HeldParts::max_parts; ++i) paths.push_back(held.hold(std::to_string(i)));
    EXPECT_EQ(held.take(paths.front()), std::nullopt);
    EXPECT_EQ(held.take(paths.back()), std::to_string(HeldParts::max_parts));
    EXPECT_EQ(held.take(paths[1]), "1");
}

}  // namespace
}  // namespace morvane::desktop
