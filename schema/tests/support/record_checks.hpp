#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "morvane/schema/record.hpp"
#include "forms.hpp"

// Checks shared by the record suites: a value survives every form, and a document is
// written back as a record writes it.
namespace fixture {

// Written in each form and read back from the same form, the value is unchanged.
template <class T>
void expect_round_trip(const T& value) {
    using namespace morvane::schema;
    const std::string json_text = write_json_text(value);
    T back;
    EXPECT_EQ(text_form<T>(*write_yaml_text(value), &back), "") << json_text;
    EXPECT_TRUE(back == value) << "YAML text: " << json_text;
    EXPECT_EQ(tree_form<T>(*write_yaml_text(value), &back), "") << json_text;
    EXPECT_TRUE(back == value) << "YAML text through the tree: " << json_text;
    auto tree = read_yaml_tree<T>(write_yaml_tree(value));
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_TRUE(*tree == value) << "YAML tree: " << json_text;
    auto json = read_json<T>(write_json(value));
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_TRUE(*json == value) << "JSON value: " << json_text;
    EXPECT_EQ(json_form<T>(json_text, &back), "") << json_text;
    EXPECT_TRUE(back == value) << "compact JSON text: " << json_text;
}

// The YAML text written for a document read from YAML text, or the reader's message.
template <class T>
std::string rewrite_yaml(std::string_view yaml) {
    auto r = morvane::schema::read_yaml_text<T>(yaml);
    return r ? *morvane::schema::write_yaml_text(*r) : r.error().message;
}

// The compact JSON text written for a JSON text read as T, or the reader's message.
template <class T>
std::string rewrite_json(std::string_view json) {
    auto r = morvane::schema::read_json<T>(morvane::schema::Json::parse(json));
    return r ? morvane::schema::write_json_text(*r) : r.error().message;
}

// A row of a record's table: what the input is, and what comes back (the written text or the message).
struct Rewrite {
    std::string what;
    std::string (*run)(std::string_view);
    std::string input;
    std::string expected;
};

inline void check_rewrites(std::initializer_list<Rewrite> rows) {
    for (const auto& row : rows) EXPECT_EQ(row.run(row.input), row.expected) << row.what;
}

// The message a YAML text gives when read through the value tree, or the written YAML text.
template <class T>
std::string rewrite_tree(std::string_view yaml) {
    auto tree = morvane::schema::parse_yaml_tree(yaml);
    if (!tree) return tree.error().message;
    auto r = morvane::schema::read_yaml_tree<T>(*tree);
    return r ? *morvane::schema::write_yaml_text(*r) : r.error().message;
}

}  // namespace fixture
