/*
 * Gives JSONPath and XPath texts one common form, a list of typed steps. Either parser returns the
 * whole expression or a PathError, so a caller must check which alternative it got before reading
 * the segments. Predicates and steps compare by value, first by kind and then by content.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <morvane/schema/result.hpp>

namespace morvane::engine::path {

struct PathPredicate {
    struct Position {
        // XPath counts positions from 1, so `line[1]` is held here as 0.
        std::uint64_t index = 0;  // 0-based
        bool operator==(const Position&) const = default;
    };
    struct Has {
        std::string name;
        bool operator==(const Has&) const = default;
    };
    struct Compare {
        std::string name;
        std::string value;
        bool negated = false;
        bool operator==(const Compare&) const = default;
    };
    struct Any {
        bool operator==(const Any&) const = default;
    };
    // A default-constructed predicate holds Position 0, not an empty state.
    std::variant<Position, Has, Compare, Any> kind;
    bool operator==(const PathPredicate&) const = default;
};

struct PathSegment {
    struct Child {
        std::string name;
        bool operator==(const Child&) const = default;
    };
    struct Index {
        std::uint64_t index = 0;
        bool operator==(const Index&) const = default;
    };
    struct Wildcard {
        bool operator==(const Wildcard&) const = default;
    };
    struct Descendant {
        std::string name;
        bool operator==(const Descendant&) const = default;
    };
    struct DescendantAll {
        bool operator==(const DescendantAll&) const = default;
    };
    // A predicate is a segment of its own rather than part of the step before it, so the order of
    // the list carries meaning.
    std::variant<Child, Index, Wildcard, Descendant, DescendantAll, PathPredicate> kind;
    bool operator==(const PathSegment&) const = default;
};

struct PathExpr {
    std::vector<PathSegment> segments;  // never empty
    std::string source;                 // the path exactly as given, for messages
    bool is_xpath = false;
};

struct PathError {
    std::string message;
    // Not a byte offset: multi-byte characters before it make it smaller than the index into the
    // UTF-8 text.
    std::size_t at = 0;  // character position in the untrimmed path
    std::string display() const;
};

template <class T>
using PathResult = std::variant<T, PathError>;

// items[0].id, ..id, ['a/b']
PathResult<PathExpr> parse_jsonpath(std::string_view path);
// /order/line[1]/@sku
PathResult<PathExpr> parse_xpath(std::string_view path);
// text() becomes #text; a namespace prefix is dropped (@xsi:type becomes @type).
std::string xpath_name_test(std::string_view name);

}  // namespace morvane::engine::path
