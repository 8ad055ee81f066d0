#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/held_parts.hpp"

namespace morvane::desktop {
namespace {

// The whole of a part as the page reads it: each piece from where the last one ended.
std::string read_all(HeldParts& held, const std::string& path) {
    std::string text;
    for (;;) {
        auto piece = held.next_piece(path + "/" + std::to_string(text.size()));
        if (!piece) return text + "<refused>";
        text += piece->bytes;
        if (piece->rest == 0) return text;
    }
}

TEST(HeldParts, EachPartIsServedOnceUnderItsOwnUnguessableName) {
    HeldParts held;
    const std::string a = held.hold("first");
    const std::string b = held.hold("second");
    ASSERT_TRUE(a.starts_with(HeldParts::path_prefix));
    EXPECT_EQ(a.size(), HeldParts::path_prefix.size() + 32);
    EXPECT_NE(a, b);
    EXPECT_EQ(read_all(held, b), "second");
    EXPECT_EQ(held.next_piece(b + "/0"), std::nullopt);
    EXPECT_EQ(held.next_piece(std::string(HeldParts::path_prefix) + "0/0"), std::nullopt);
    EXPECT_EQ(read_all(held, a), "first");
    EXPECT_EQ(held.total_bytes(), 0u);
}

TEST(HeldParts, PartsNoPageCameForGoOldestFirst) {
    HeldParts held;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i <= HeldParts::max_parts; ++i) paths.push_back(held.hold(std::to_string(i)));
    EXPECT_EQ(held.next_piece(paths.front() + "/0"), std::nullopt);
    EXPECT_EQ(read_all(held, paths.back()), std::to_string(HeldParts::max_parts));
    EXPECT_EQ(read_all(held, paths[1]), "1");
}

// The pages of what was served are given back while the rest is still to come: the rest must
// come whole, wherever the pieces end against the pages.
TEST(HeldParts, ALongPartComesWholeInPiecesAskedForInTurn) {
    HeldParts held;
    std::string bytes(2 * HeldParts::piece_bytes + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    const std::string path = held.hold(bytes);

    auto first = held.next_piece(path + "/0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes.size(), HeldParts::piece_bytes);
    EXPECT_EQ(first->rest, bytes.size() - HeldParts::piece_bytes);
    EXPECT_EQ(held.total_bytes(), first->rest);
    for (const char* asked : {"/0", "/1", "/", "/x", ""})
        EXPECT_EQ(held.next_piece(path + asked), std::nullopt) << asked;

    std::string text = first->bytes;
    std::vector<std::size_t> rests;
    while (auto piece = held.next_piece(path + "/" + std::to_string(text.size()))) {
        text += piece->bytes;
        rests.push_back(piece->rest);
    }
    EXPECT_EQ(rests, (std::vector<std::size_t>{12345, 0}));
    EXPECT_TRUE(text == bytes);
    EXPECT_EQ(held.next_piece(path + "/" + std::to_string(text.size())), std::nullopt);
    EXPECT_EQ(held.total_bytes(), 0u);
}

}  // namespace
}  // namespace morvane::desktop
