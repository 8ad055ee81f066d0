#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/schema/result.hpp"

namespace morvane::schema {

struct YamlEntry;

// A YAML document as a tree of generic nodes: what documents are migrated and pruned on
// before their records are read. Mappings keep the order of the text and hold each key once.
class YamlValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };
    enum class NumberType : std::uint8_t { PosInt, NegInt, Float };

    YamlValue() = default;
    static YamlValue null();
    static YamlValue boolean(bool b);
    static YamlValue pos_int(std::uint64_t n);
    static YamlValue neg_int(std::int64_t n);  // n < 0
    static YamlValue floating(double d);
    static YamlValue string(std::string s);
    // Overloads defined below, not default arguments or inline bodies: clang (the fuzzing build)
    // would need YamlEntry complete here.
    static YamlValue sequence();
    static YamlValue sequence(std::vector<YamlValue> items);
    static YamlValue mapping();
    static YamlValue mapping(std::vector<YamlEntry> entries);
    static YamlValue tagged(std::string tag, YamlValue value);  // tag as written, "!name"

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_mapping() const { return kind_ == Kind::Mapping; }
    bool is_sequence() const { return kind_ == Kind::Sequence; }

    bool as_bool() const { return bool_; }
    NumberType number_type() const { return number_type_; }
    std::uint64_t as_pos_int() const { return pos_; }
    std::int64_t as_neg_int() const { return neg_; }
    double as_double() const;
    const std::string& as_string() const { return text_; }
    const std::string& tag() const { return text_; }
    const YamlValue& tagged_value() const { return items_.front(); }
    YamlValue& tagged_value() { return items_.front(); }

    const std::vector<YamlValue>& items() const { return items_; }
    std::vector<YamlValue>& items() { return items_; }
    const std::vector<YamlEntry>& entries() const;
    std::vector<YamlEntry>& entries();

    // Mapping helpers for documents: look up or change the entry with a string key.
    const YamlValue* find(std::string_view key) const;
    YamlValue* find(std::string_view key);
    void set(std::string_view key, YamlValue value);  // replaces in place or appends
    bool erase(std::string_view key);

    bool operator==(const YamlValue& other) const;

private:
    Kind kind_ = Kind::Null;
    NumberType number_type_ = NumberType::PosInt;
    bool bool_ = false;
    std::uint64_t pos_ = 0;
    std::int64_t neg_ = 0;
    double float_ = 0;
    std::string text_;               // a string's text, or a tagged node's tag
    std::vector<YamlValue> items_;   // a sequence's items, or the one value of a tagged node
    std::vector<YamlEntry> entries_;
};

struct YamlEntry {
    YamlValue key;
    YamlValue value;
    bool operator==(const YamlEntry&) const = default;
};

inline YamlValue YamlValue::null() { return {}; }
inline YamlValue YamlValue::sequence() { return sequence(std::vector<YamlValue>{}); }
inline YamlValue YamlValue::mapping() { return mapping(std::vector<YamlEntry>{}); }
inline const std::vector<YamlEntry>& YamlValue::entries() const { return entries_; }
inline std::vector<YamlEntry>& YamlValue::entries() { return entries_; }

// Parses one YAML document into a tree. Refuses a key given twice in a mapping, more than
// 128 nested collections, runaway alias expansion and texts holding several documents.
// An empty text is a null document.
Result<YamlValue> parse_yaml_tree(std::string_view text);

// Block-style YAML text. Texts that would read back as another kind are quoted. Fails when
// libyaml refuses a node (a text that is not UTF-8, an empty tag), never with half a document.
Result<std::string> emit_yaml(const YamlValue& value);

}  // namespace morvane::schema
