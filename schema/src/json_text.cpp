#include "morvane/schema/json_text.hpp"

#include <cstddef>
#include <string>

namespace morvane::schema {

namespace {

// Builds the value as nlohmann's own DOM reader does, refusing to open a level past the bound.
// Its parser is iterative, so the bound holds before any recursion can start.
class CappedBuilder {
public:
    CappedBuilder(Json& root, const std::function<void(const std::string&)>* top_key, unsigned max_nesting)
        : dom_(root, false), top_key_(top_key), max_nesting_(max_nesting) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool key(Json::string_t& value) {
        if (top_key_ && depth_ == 1 && outermost_object_) (*top_key_)(value);
        return dom_.key(value);
    }

    bool start_object(std::size_t size) {
        if (depth_ == 0) outermost_object_ = true;
        return open() && dom_.start_object(size);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // The words the exception of a plain parse carries, which callers have long shown.
        message_ = error.what();
        return false;
    }

    const std::string& message() const { return message_; }

private:
    bool open() {
        if (++depth_ > max_nesting_) {
            message_ = json_too_deep;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const std::function<void(const std::string&)>* top_key_;
    unsigned max_nesting_;
    bool outermost_object_ = false;
    unsigned depth_ = 0;
    std::string message_;
};

bool parse_capped(std::string_view text, Json& out, std::string& message,
                  const std::function<void(const std::string&)>* top_key = nullptr,
                  unsigned max_nesting = max_json_nesting) {
    CappedBuilder builder(out, top_key, max_nesting);
    const bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
    if (!ok) {
        message = builder.message().empty() ? std::string("invalid JSON") : builder.message();
        out = Json();
    }
    return ok;
}

Result<Json> parsed_or_error(std::string_view text, std::string_view source,
                             const std::function<void(const std::string&)>* top_key, unsigned max_nesting) {
    Json out;
    std::string message;
    if (!parse_capped(text, out, message, top_key, max_nesting)) {
        if (source.empty()) return Error(std::move(message));
        return Error::format("{}: {}", source, message);
    }
    return out;
}

}  // namespace

Result<Json> parse_json_text(std::string_view text, std::string_view source) {
    return parsed_or_error(text, source, nullptr, max_json_nesting);
}

Result<Json> parse_json_text(std::string_view text, std::string_view source,
                             const std::function<void(const std::string&)>& top_key) {
    return parsed_or_error(text, source, top_key ? &top_key : nullptr, max_json_nesting);
}

Result<Json> parse_json_text(std::string_view text, std::string_view source, unsigned max_nesting) {
    return parsed_or_error(text, source, nullptr, max_nesting);
}

Json parse_json_or_discarded(std::string_view text) {
    Json out;
    std::string message;
    if (!parse_capped(text, out, message)) return Json(Json::value_t::discarded);
    return out;
}

}  // namespace morvane::schema
