#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "commands/duplex/duplex.hpp"

namespace morvane::desktop::commands::duplex {
namespace {

using engine::protocol::DuplexEvent;

TEST(DuplexRegistryTest, IdsNeverRepeatEvenWhenTheClockDoes) {
    boost::asio::io_context io;
    DuplexRegistry registry(io.get_executor());
    EXPECT_EQ(registry.next_id(0), "duplex-0");  // a clock before the epoch counts from 0
    EXPECT_EQ(registry.next_id(0), "duplex-1");
    EXPECT_EQ(registry.next_id(1700000000123456789), "duplex-1700000000123456789");
    EXPECT_EQ(registry.next_id(1700000000123456789), "duplex-1700000000123456790");
    EXPECT_EQ(registry.next_id(5), "duplex-1700000000123456791");
}

TEST(DuplexMessageTest, EachEventBecomesItsPageMessage) {
    const std::vector<std::pair<DuplexEvent, std::string>> cases = {
        {{DuplexEvent::Open{101, {{"b", "2"}, {"a", "1"}}}}, R"({"type":"open","status":101,"headers":{"a":"1","b":"2"}})"},
        {{DuplexEvent::Open{200, {}}}, R"({"type":"open","status":200,"headers":{}})"},
        {{DuplexEvent::Message{DuplexEvent::Text{"hi"}}}, R"({"type":"text","data":"hi"})"},
        {{DuplexEvent::Message{DuplexEvent::Binary{{0, 255, 7}}}}, R"({"type":"binary","data":"AP8H"})"},
        {{DuplexEvent::Message{DuplexEvent::Binary{}}}, R"({"type":"binary","data":""})"},
        {{DuplexEvent::Closed{4001, "bye", 12}}, R"({"type":"closed","code":4001,"reason":"bye","duration_ms":12})"},
        {{DuplexEvent::Closed{std::nullopt, std::nullopt, 3}}, R"({"type":"closed","code":null,"reason":null,"duration_ms":3})"},
        {{DuplexEvent::Error{"Internal: broke"}}, R"({"type":"error","message":"Internal: broke"})"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(to_json(message_of(event)).dump(), expected);
}

TEST(StrictBase64Test, DecodesCanonicalInputOnly) {
    const std::vector<std::pair<std::string, std::string>> good = {{"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}};
    for (const auto& [text, bytes] : good) {
        auto decoded = decode_strict_base64(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes);
    }
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},  // padding in the middle
        {"QUJ-", "Invalid symbol 45, offset 3."},
        {"Q", "Invalid input length: 1"},
        {"QUI", "Invalid padding"},
        {"QQ===", "Invalid padding"},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
    };
    for (const auto& [text, message] : bad) {
        auto decoded = decode_strict_base64(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().message, message);
    }
}

}  // namespace
}  // namespace morvane::desktop::commands::duplex
