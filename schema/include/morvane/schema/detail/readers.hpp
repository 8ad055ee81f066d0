#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/yaml_raw.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/yaml.hpp"

// One reading in progress per form. A reader function returns false after recording the
// first fault; nothing of the value being read is kept by the caller then.
namespace morvane::schema::detail {

class TextReader {
public:
    // Follows an alias to its anchored node.
    static const RawNode* deref(const RawNode* node) { return node->kind == RawKind::Alias ? node->target : node; }

    // The fault lies at the current path, at the given position.
    bool fail(std::string_view message, Mark mark) {
        message_ = locate(path_text(), message, mark);
        return false;
    }

    void push(std::string_view key) { path_.push_back({key, 0, false}); }
    void push(std::size_t index) { path_.push_back({{}, index, true}); }
    void pop() { path_.pop_back(); }

    const std::string& message() const { return message_; }

private:
    struct Segment {
        std::string_view key;
        std::size_t index;
        bool is_index;
    };
    std::string path_text() const;

    std::vector<Segment> path_;
    std::string message_;
};

// The value tree and JSON forms report bare messages.
struct PlainReader {
    std::string message;
    bool fail(std::string text) {
        message = std::move(text);
        return false;
    }
};
struct TreeReader : PlainReader {};
struct JsonReader : PlainReader {
    unsigned depth = 0;  // arrays and objects being read
};

// Held while a JSON reader reads inside an array or object. The YAML forms are bounded when
// the text is parsed; a JSON value comes parsed, so its nesting is counted here.
class JsonLevel {
public:
    JsonLevel(JsonReader& r, const Json& j) : reader_(j.is_structured() ? &r : nullptr) {
        if (reader_) ++reader_->depth;
    }
    ~JsonLevel() {
        if (reader_) --reader_->depth;
    }
    JsonLevel(const JsonLevel&) = delete;
    JsonLevel& operator=(const JsonLevel&) = delete;

    bool too_deep() const { return reader_ && reader_->depth > max_nesting; }

private:
    JsonReader* reader_;
};

// Record readers look through a tag on the node they are given.
inline const YamlValue& untag(const YamlValue& v) {
    const YamlValue* p = &v;
    while (p->kind() == YamlValue::Kind::Tagged) p = &p->tagged_value();
    return *p;
}

inline bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A plain scalar that holds a null, with no tag or the core null tag.
inline bool is_plain_null(const RawNode& n) {
    return n.kind == RawKind::Scalar && n.style == ScalarStyle::Plain && n.tag.empty() && is_null_text(n.text);
}
inline bool is_null_tagged(const RawNode& n) {
    return n.kind == RawKind::Scalar && n.tag.size() == core_tag_prefix.size() + 4 && n.tag.starts_with(core_tag_prefix) &&
           n.tag.ends_with("null");
}
inline bool is_empty_value(const RawNode& n) {
    return n.kind == RawKind::Scalar && n.style == ScalarStyle::Plain && n.text.empty();
}
// A tag that names a variant: "!name", neither the core tags nor the bare "!".
inline bool is_local_tag(const std::string& tag) { return tag.size() > 1 && tag[0] == '!'; }

}  // namespace morvane::schema::detail
