#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "morvane/schema/json.hpp"

namespace morvane::schema {

// Compact JSON text written straight from records, for answers too large to build as a tree
// first. The bytes are those of nlohmann's compact dump with invalid UTF-8 replaced, so a text
// written here reads the same as one dumped from the tree of the same value. Commas come by
// themselves: a value or key after another in the same container is preceded by one.
//
// Without a sink the text gathers in `text()`. With one, the writer hands it over in pieces of
// about `piece_bytes` between values, never within a string.
class JsonWriter {
public:
    using Sink = std::function<void(std::string_view)>;
    static constexpr std::size_t piece_bytes = 64 * 1024;

    JsonWriter() = default;
    explicit JsonWriter(Sink sink) : sink_(std::move(sink)) { text_.reserve(piece_bytes + piece_bytes / 4); }

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // A whole tree, written as its dump would be.
    JsonWriter& value(const Json& value);

    // What is written and not yet handed to the sink.
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }
    // Hands what is left to the sink.
    void flush();

private:
    void separate();
    void open(char bracket);
    void close(char bracket);
    void wrote_value() {
        more_ = true;
        if (sink_ && text_.size() >= piece_bytes) flush();
    }
    void tree(const Json& value);
    void escaped(std::string_view text);

    std::string text_;
    Sink sink_;
    // Whether the next item of the open container needs a comma.
    bool more_ = false;
    bool after_key_ = false;
};

}  // namespace morvane::schema
