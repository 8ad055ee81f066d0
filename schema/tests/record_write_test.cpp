/*
 * Checks how records are written as YAML text, JSON text and trees, and that reading the output
 * gives back an equal record. A test builds its record by hand or reads it from text, writes it,
 * then compares the exact text or the record read back. The form helpers return the read's message
 * and fill the record through a pointer.
 */
#include <gtest/gtest.h>

#include "support/fixture_records.hpp"
#include "support/forms.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// Several values could easily be lost in writing: labels and note are present but empty, retries
// is 4294967295, the largest 32-bit unsigned value, and one env has no variables. 0.25 is exact in
// binary, so weight can be compared for equality after a trip through text.
Item full_item() {
    Item item;
    item.name = "full";
    item.method = HttpMethod::Patch;
    item.protocol = Protocol::Graphql;
    item.tags = {"a", "b"};
    item.labels = std::vector<std::string>{};
    item.note = "";
    item.transport = Transport{0, 5, Compression::Zstd, std::nullopt};
    item.enabled = false;
    item.retries = 4294967295u;
    item.weight = 0.25;
    item.offset = -7;
    item.side = Side::Right;
    item.envs = {{"dev", {{"b", "2"}, {"A", "1"}, {"a", ""}}}, {"prod", {}}};
    return item;
}

}  // namespace

TEST(RecordWrite, KeysInDeclarationOrderWithOmissions) {
    Item item;
    // protocol and retries are missing from the input but written with their defaults, while
    // enabled: true is read and then left out.
    ASSERT_EQ(text_form<Item>("transport: {}\nmethod: GET\nname: a\nenabled: true\n", &item), "");
    EXPECT_EQ(*write_yaml_text(item),
              "name: a\n"
              "method: GET\n"
              "protocol: http\n"
              "transport: {}\n"
              "retries: 0\n");
    EXPECT_EQ(write_json_text(item), R"({"name":"a","method":"GET","protocol":"http","transport":{},"retries":0})");
    EXPECT_EQ(*write_yaml_text(Transport{}), "{}\n");
    EXPECT_EQ(write_json_text(Transport{}), "{}");
}

TEST(RecordWrite, PresentEmptyOptionalsAreKept) {
    Item item;
    ASSERT_EQ(json_form<Item>(R"({"name":"a","method":"GET","labels":[],"note":""})", &item), "");
    EXPECT_EQ(*write_yaml_text(item), "name: a\nmethod: GET\nprotocol: http\nlabels: []\nnote: ''\nretries: 0\n");
}

TEST(RecordWrite, MapsInKeyByteOrder) {
    Env env;
    // Upper case sorts before lower case by byte, 0x41 before 0x61, which gives A, a, b.
    ASSERT_EQ(text_form<Env>("name: e\nvariables:\n  b: 2\n  A: 1\n  a: x\n", &env), "");
    EXPECT_EQ(*write_yaml_text(env), "name: e\nvariables:\n  A: '1'\n  a: x\n  b: '2'\n");
    EXPECT_EQ(write_json_text(env), R"({"name":"e","variables":{"A":"1","a":"x","b":"2"}})");
}

TEST(RecordWrite, TextsThatWouldReadAsAnotherKindAreQuoted) {
    const char* texts[] = {"true", "False", "2024", "-5", "0x1F", "1.5", "1e3", ".inf", "~", "null", "NULL", "",
                           "0123", "+007", "plain words", "a: b", "- dash", "#hash", "multi\nline\n", "trailing \n",
                           "  leading", "quote's", "\"dq\"", "tab\there", "ünïcödé", "[x]", "{y}", "*star", "&amp", "!bang"};
    // The text reader accepts a plain number as a string, so a missing quote on 2024 would show up
    // in the tree read instead.
    for (const char* t : texts) {
        Single s{t};
        std::string yaml = *write_yaml_text(s);
        Single back;
        EXPECT_EQ(text_form<Single>(yaml, &back), "") << yaml;
        EXPECT_EQ(back.only, t) << yaml;
        EXPECT_EQ(tree_form<Single>(yaml, &back), "") << yaml;
        EXPECT_EQ(back.only, t) << yaml;
    }
    EXPECT_EQ(*write_yaml_text(Single{"true"}), "only: 'true'\n");
    EXPECT_EQ(*write_yaml_text(Single{"0123"}), "only: '0123'\n");
    // The text has no final newline, so the block needs |-; a plain | would add one on reading.
    EXPECT_EQ(*write_yaml_text(Single{"two\nlines"}), "only: |-\n  two\n  lines\n");
    EXPECT_EQ(*write_yaml_text(Single{"plain words"}), "only: plain words\n");
}

TEST(RecordWrite, RoundTripsInEveryForm) {
    const Item item = full_item();
    Item back;

    ASSERT_EQ(text_form<Item>(*write_yaml_text(item), &back), "");
    EXPECT_EQ(back, item);
    ASSERT_EQ(tree_form<Item>(*write_yaml_text(item), &back), "");
    EXPECT_EQ(back, item);

    auto tree = read_yaml_tree<Item>(write_yaml_tree(item));
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(*tree, item);

    auto json = read_json<Item>(write_json(item));
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_EQ(*json, item);
    // back now comes from JSON, so the last comparison also covers YAML written after a JSON trip.
    ASSERT_EQ(json_form<Item>(write_json_text(item), &back), "");
    EXPECT_EQ(back, item);

    // Writing what was read gives the same text again.
    EXPECT_EQ(*write_yaml_text(back), *write_yaml_text(item));
}

TEST(RecordWrite, ListsAndNestedRecords) {
    Doc doc{{full_item(), full_item()}};
    // A distinct name makes swapped list entries fail the comparison.
    doc.requests[1].name = "second";
    std::string yaml = *write_yaml_text(doc);
    Doc back;
    ASSERT_EQ(text_form<Doc>(yaml, &back), "");
    EXPECT_EQ(back, doc);
    EXPECT_EQ(*write_yaml_text(Doc{}), "{}\n");
    EXPECT_EQ(write_json_text(Doc{}), "{}");
}
