#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "morvane/schema/yaml_json.hpp"

// A fixture document written as YAML, read as the resolver receives it.
inline morvane::schema::Json yaml_doc(std::string_view text) {
    auto tree = morvane::schema::parse_yaml_tree(text);
    if (!tree) {
        ADD_FAILURE() << tree.error().message;
        return nullptr;
    }
    auto json = morvane::schema::json_of_yaml_keys_as_text(*tree);
    if (!json) {
        ADD_FAILURE() << json.error().message;
        return nullptr;
    }
    return std::move(json).value();
}
