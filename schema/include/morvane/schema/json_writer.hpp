#pragma once

#include <cstddef>
#include <cstring>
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
    explicit JsonWriter(Sink sink) : sink_(std::move(sink)) {}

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
    std::string_view text() const { return {text_.data(), size_}; }
    std::string take() {
        text_.resize(size_);
        size_ = 0;
        return std::move(text_);
    }
    // Hands what is left to the sink.
    void flush();
    // Whether a text held invalid UTF-8, written replaced: a strict dump would have refused it.
    bool replaced() const { return replaced_; }

private:
    // Bytes are put into room made ahead in `text_`, past `size_`: a string's own append
    // checks and terminates at every character, which costs more than the writing.
    char* room(std::size_t bytes) {
        if (text_.size() - size_ < bytes) make_room(bytes);
        return text_.data() + size_;
    }
    void make_room(std::size_t bytes);
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size_ += text.size();
    }
    void separate() {
        if (after_key_) after_key_ = false;
        else if (more_) put(',');
    }
    void open(char bracket);
    void close(char bracket);
    void wrote_value() {
        more_ = true;
        if (sink_ && size_ >= piece_bytes) flush();
    }
    void tree(const Json& value);
    void escaped(std::string_view text);
    void escape(unsigned char c);
    template <class Integer>
    void integer(Integer value);

    std::string text_;
    std::size_t size_ = 0;
    Sink sink_;
    // Whether the next item of the open container needs a comma.
    bool more_ = false;
    bool after_key_ = false;
    bool replaced_ = false;
};

}  // namespace morvane::schema
