#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/schema/declared_response.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::engine::spec::detail {

// While one lives on a thread, each reference into its document is looked up once: the objects
// references point into (components, definitions) hold thousands of members, each found by a
// linear search of its keys. The document must not change while the index lives.
class RefIndex {
public:
    explicit RefIndex(const schema::Json& document);
    ~RefIndex();
    RefIndex(const RefIndex&) = delete;
    RefIndex& operator=(const RefIndex&) = delete;

    // The index of `document` on this thread, or none.
    static RefIndex* active(const schema::Json& document);

    // The target found before, else what `find` gives, kept.
    template <typename Find>
    const schema::Json* lookup(std::string_view reference, Find find) {
        if (auto it = targets_.find(reference); it != targets_.end()) return it->second;
        const schema::Json* target = find();
        targets_.emplace(std::string(reference), target);
        return target;
    }

    // What field walks found of the document's schemas, by schema: the kind, the label it has
    // where the walk goes no deeper, and what a field of that schema says of itself: whether it
    // is nullable, readOnly and writeOnly, its description, its choices of required names and
    // its kind, all found at one lookup.
    struct Flags {
        bool nullable;
        bool read_only;
        bool write_only;
    };
    struct Field {
        Flags flags;
        std::optional<std::string_view> description;  // the document's own text
        std::vector<schema::RequiredChoice> choices;
        std::string kind;
    };
    struct Facts {
        std::unordered_map<const schema::Json*, std::string> kinds;
        std::unordered_map<const schema::Json*, std::string> labels;
        std::unordered_map<const schema::Json*, Field> fields;
    };
    Facts& facts() { return facts_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    const schema::Json& document_;
    RefIndex* outer_;
    std::unordered_map<std::string, const schema::Json*, Hash, std::equal_to<>> targets_;
    Facts facts_;
};

}  // namespace morvane::engine::spec::detail
