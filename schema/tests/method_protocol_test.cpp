/*
 * Checks how HttpMethod and Protocol pass between their enumerators and their texts inside an Item
 * record. The variant tables drive a round trip through YAML and a write to JSON, and further
 * tests cover refused spellings, the default protocol and the required method. The form helpers
 * return the error message, or an empty string once the record is read.
 */
#include <gtest/gtest.h>

#include "support/fixture_records.hpp"
#include "support/forms.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(MethodAndProtocol, EveryValueReadsAndWritesItsText) {
    // Seven methods by six protocols give 42 records, so a text is tried with each value of the
    // other field.
    for (const auto& [method, text] : enum_of<HttpMethod>.variants) {
        for (const auto& [protocol, ptext] : enum_of<Protocol>.variants) {
            std::string yaml = fmt::format("name: r\nmethod: {}\nprotocol: {}\n", text, ptext);
            Item item;
            ASSERT_EQ(text_form<Item>(yaml, &item), "") << yaml;
            EXPECT_EQ(item.method, method);
            EXPECT_EQ(item.protocol, protocol);
            // The writer adds retries even at its default of 0, while tags, enabled and the other
            // fields left at their defaults are not written.
            EXPECT_EQ(*write_yaml_text(item), yaml + "retries: 0\n");
            EXPECT_EQ(write_json(item)["method"], text);
            EXPECT_EQ(write_json(item)["protocol"], ptext);
        }
    }
}

TEST(MethodAndProtocol, OnlyTheExactTextsAreAccepted) {
    const std::string methods = "one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, `DELETE`, `OPTIONS`";
    const std::string protocols = "one of `http`, `grpc`, `graphql`, `websocket`, `langgraph`, `mcp`";
    for (const char* bad : {"get", "Get", "post"}) {
        EXPECT_EQ(json_form<Item>(fmt::format(R"({{"name":"r","method":"{}"}})", bad)),
                  fmt::format("unknown variant `{}`, expected {}", bad, methods));
    }
    // The method is valid here, so the protocol is the only thing left to refuse.
    for (const char* bad : {"HTTP", "Http", "gRPC", "GraphQL", "WebSocket", "LangGraph", "MCP"}) {
        EXPECT_EQ(json_form<Item>(fmt::format(R"({{"name":"r","method":"GET","protocol":"{}"}})", bad)),
                  fmt::format("unknown variant `{}`, expected {}", bad, protocols));
    }
}

TEST(MethodAndProtocol, ProtocolDefaultsToHttpButMethodIsRequired) {
    Item item;
    ASSERT_EQ(tree_form<Item>("name: r\nmethod: GET\n", &item), "");
    EXPECT_EQ(item.protocol, Protocol::Http);
    // The default is written out, not left implied.
    EXPECT_NE(write_yaml_text(item)->find("protocol: http\n"), std::string::npos);
    // The protocol is given so that the method is the only fault, and the three readers must word
    // it alike.
    EXPECT_EQ(text_form<Item>("name: r\nprotocol: grpc\n"), "missing field `method`");
    EXPECT_EQ(tree_form<Item>("name: r\nprotocol: grpc\n"), "missing field `method`");
    EXPECT_EQ(json_form<Item>(R"({"name":"r","protocol":"grpc"})"), "missing field `method`");
}

TEST(MethodAndProtocol, DisplayNamesAndLooseParsing) {
    // A display name is not the text in documents, which is `OPTIONS`.
    EXPECT_EQ(display_name(HttpMethod::Options), "Options");
    EXPECT_EQ(display_name(Protocol::Langgraph), "Langgraph");
    EXPECT_EQ(parse_method_loose("patch"), HttpMethod::Patch);
    EXPECT_EQ(parse_method_loose("Delete"), HttpMethod::Delete);
    // Loose parsing ignores case but trims nothing: the leading blank is enough to fail. Failure
    // is an empty optional, not an error.
    EXPECT_EQ(parse_method_loose(" get"), std::nullopt);
    EXPECT_EQ(parse_method_loose("FETCH"), std::nullopt);
}
