#include "morvane/schema/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
// The parts of Boost.JSON's library its scanner calls, compiled here: the rest is not used.
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>

namespace morvane::schema {

namespace {

// Builds the value as nlohmann's own DOM reader does, refusing to open a level past the bound.
// Its parser is iterative, so the bound holds before any recursion can start. The ordered
// object's own key lookup is a linear search, so each wide object keeps an index of its keys
// while it is read; a key given twice keeps its first place and its last value, as there.
class CappedBuilder {
public:
    CappedBuilder(Json& root, const std::function<void(const std::string&)>* top_key, unsigned max_nesting)
        : root_(root), top_key_(top_key), max_nesting_(max_nesting) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value); }
    bool string(Json::string_t& value) { return place(std::move(value)); }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
    bool key(Json::string_t& value) {
        if (top_key_ && depth_ == 1 && outermost_object_) (*top_key_)(value);
        Open& object = innermost();
        if (const auto found = object.find(value)) {
            member_ = &object.members[*found].second;
            return true;
        }
        object.add(value);
        object.members.emplace_back(std::move(value), nullptr);
        member_ = &object.members.back().second;
        return true;
    }

    bool start_object(std::size_t) {
        if (depth_ == 0) outermost_object_ = true;
        return open(Json::object());
    }
    bool end_object() {
        // The ordered map's members hold a const key, which makes growing their vector copy
        // every value already read; they are gathered apart and moved in once, at their count.
        Open& object = innermost();
        auto& members = static_cast<Members&>(object.value->get_ref<Json::object_t&>());
        members.reserve(object.members.size());
        for (auto& [name, member] : object.members) members.emplace_back(std::move(name), std::move(member));
        object.members.clear();
        // Clearing a table clears all its buckets, even when it holds nothing.
        if (!object.index.empty()) object.index.clear();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // The words the exception of a plain parse carries, which callers have long shown.
        message_ = error.what();
        return false;
    }

    const std::string& message() const { return message_; }

private:
    // The members as the vector they are: the ordered map's own subscript takes a key.
    using Members = Json::object_t::Container;
    // Below this many keys a search of the members is quicker than an index.
    static constexpr std::size_t indexed_from = 16;

    struct Open {
        Json* value = nullptr;
        std::vector<std::pair<std::string, Json>> members;  // an object's, while it is read
        std::unordered_map<std::string, std::size_t> index;

        std::optional<std::size_t> find(const std::string& key) const {
            if (members.size() < indexed_from) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i].first == key) return i;
                return std::nullopt;
            }
            const auto it = index.find(key);
            return it == index.end() ? std::nullopt : std::optional(it->second);
        }
        void add(const std::string& key) {
            const std::size_t at = members.size();
            if (at + 1 < indexed_from) return;
            if (index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
            }
            index.emplace(key, at);
        }
    };

    // Where the next value goes: the root, the end of the open array, or the member just named.
    // The containers it points into do not grow while a value inside them is open.
    template <class V>
    Json* put(V&& value) {
        if (depth_ == 0) {
            root_ = Json(std::forward<V>(value));
            return &root_;
        }
        Json& container = *innermost().value;
        if (container.is_array()) {
            auto& items = container.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<V>(value));
            return &items.back();
        }
        *member_ = Json(std::forward<V>(value));
        return member_;
    }
    template <class V>
    bool place(V&& value) {
        put(std::forward<V>(value));
        return true;
    }
    bool open(Json empty) {
        if (depth_ + 1 > max_nesting_) {
            message_ = json_too_deep;
            return false;
        }
        Json* at = put(std::move(empty));
        if (depth_ == open_.size()) open_.emplace_back();
        open_[depth_++].value = at;
        return true;
    }
    Open& innermost() { return open_[depth_ - 1]; }

    Json& root_;
    const std::function<void(const std::string&)>* top_key_;
    // The levels open now are the first `depth_`; a closed level keeps its room for the next
    // value opened at its depth, so sibling objects do not each grow their members anew.
    std::vector<Open> open_;
    std::size_t depth_ = 0;
    Json* member_ = nullptr;
    unsigned max_nesting_;
    bool outermost_object_ = false;
    std::string message_;
};

// Boost's scanner of JSON text, feeding the same builder: nlohmann's lexer copies every character
// into a buffer kept for its error messages and takes ten times as long over a large document.
// Its numbers are read again from their text as nlohmann reads them, so each keeps nlohmann's
// value and kind; a text it refuses is read by nlohmann's whole, which gives the refusal's words.
class FastScan {
public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    explicit FastScan(CappedBuilder* builder) : builder_(builder) {}

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code& ec) { return done(builder_->start_object(0), ec); }
    bool on_object_end(std::size_t, boost::json::error_code& ec) { return done(builder_->end_object(), ec); }
    bool on_array_begin(boost::json::error_code& ec) { return done(builder_->start_array(0), ec); }
    bool on_array_end(std::size_t, boost::json::error_code& ec) { return done(builder_->end_array(), ec); }
    bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) { return add(part); }
    bool on_key(boost::json::string_view last, std::size_t, boost::json::error_code& ec) {
        return put(last, ec, &CappedBuilder::key);
    }
    bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) { return add(part); }
    bool on_string(boost::json::string_view last, std::size_t, boost::json::error_code& ec) {
        return put(last, ec, &CappedBuilder::string);
    }
    bool on_number_part(boost::json::string_view part, boost::json::error_code&) { return add(part); }
    bool on_int64(std::int64_t, boost::json::string_view last, boost::json::error_code& ec) { return number(last, ec); }
    bool on_uint64(std::uint64_t, boost::json::string_view last, boost::json::error_code& ec) { return number(last, ec); }
    bool on_double(double, boost::json::string_view last, boost::json::error_code& ec) { return number(last, ec); }
    bool on_bool(bool value, boost::json::error_code& ec) { return done(builder_->boolean(value), ec); }
    bool on_null(boost::json::error_code& ec) { return done(builder_->null(), ec); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code& ec) { return done(false, ec); }
    bool on_comment(boost::json::string_view, boost::json::error_code& ec) { return done(false, ec); }

private:
    static bool done(bool ok, boost::json::error_code& ec) {
        if (!ok) ec = boost::json::error::syntax;
        return ok;
    }
    bool add(boost::json::string_view part) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool put(boost::json::string_view last, boost::json::error_code& ec, bool (CappedBuilder::*place)(Json::string_t&)) {
        add(last);
        const bool ok = (builder_->*place)(text_);
        text_.clear();
        return done(ok, ec);
    }

    // As nlohmann's lexer: a whole number reads as unsigned, or signed with a minus, while it
    // fits; any other as a double, refused where it is not finite. Read without the locale.
    bool number(boost::json::string_view last, boost::json::error_code& ec) {
        add(last);
        const char* first = text_.data();
        const char* end = first + text_.size();
        const bool whole = text_.find_first_of(".eE") == std::string::npos;
        bool ok = false;
        bool too_large = false;
        if (whole && text_.front() != '-') {
            std::uint64_t value = 0;
            const auto [at, error] = std::from_chars(first, end, value);
            too_large = error == std::errc::result_out_of_range;
            ok = error == std::errc() && at == end && builder_->number_unsigned(value);
        } else if (whole) {
            std::int64_t value = 0;
            const auto [at, error] = std::from_chars(first, end, value);
            too_large = error == std::errc::result_out_of_range;
            ok = error == std::errc() && at == end && builder_->number_integer(value);
        }
        if (!whole || too_large) {
            double value = 0;
            const auto [at, error] = std::from_chars(first, end, value);
            ok = error == std::errc() && at == end && std::isfinite(value) && builder_->number_float(value, text_);
        }
        text_.clear();
        return done(ok, ec);
    }

    CappedBuilder* builder_;
    std::string text_;  // the key, text or number being read, over its parts
};

bool scanned_fast(std::string_view text, Json& out, unsigned max_nesting) {
    CappedBuilder builder(out, nullptr, max_nesting);
    boost::json::parse_options options;
    options.max_depth = static_cast<std::size_t>(max_nesting) + 1;
    boost::json::basic_parser<FastScan> parser(options, &builder);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    return !ec && parser.done() && used == text.size();
}

bool parse_capped(std::string_view text, Json& out, std::string& message,
                  const std::function<void(const std::string&)>* top_key = nullptr,
                  unsigned max_nesting = max_json_nesting) {
    // Keys are shown to `top_key` once each as read, so a text that takes two readings goes to
    // nlohmann's alone.
    if (!top_key) {
        if (scanned_fast(text, out, max_nesting)) return true;
        out = Json();
    }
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
