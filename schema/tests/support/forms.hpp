#pragma once

#include <string>
#include <string_view>

#include "morvane/schema/record.hpp"

// Reads one YAML text through both YAML forms, or a JSON text through the JSON form, and
// gives the message of a failure or "" for success.
namespace fixture {

template <class T>
std::string text_form(std::string_view yaml, T* out = nullptr) {
    auto r = morvane::schema::read_yaml_text<T>(yaml);
    if (!r) return r.error().message;
    if (out) *out = *r;
    return "";
}

template <class T>
std::string tree_form(std::string_view yaml, T* out = nullptr) {
    auto tree = morvane::schema::parse_yaml_tree(yaml);
    if (!tree) return tree.error().message;
    auto r = morvane::schema::read_yaml_tree<T>(*tree);
    if (!r) return r.error().message;
    if (out) *out = *r;
    return "";
}

template <class T>
std::string json_form(std::string_view json, T* out = nullptr) {
    auto r = morvane::schema::read_json<T>(morvane::schema::Json::parse(json));
    if (!r) return r.error().message;
    if (out) *out = *r;
    return "";
}

}  // namespace fixture
