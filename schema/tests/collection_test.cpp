/*
 * Puts Collection through three readers, YAML text, a YAML tree and JSON, and compares what is
 * written back or the error that comes out. A row holds a description, the reader, the input and
 * the expected text. The reader matters because the same input can fail differently: a null
 * document is a wrong type from text but a missing formatVersion through the tree.
 */
#include <gtest/gtest.h>

#include "morvane/schema/collection.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(Collection, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<Collection>;
    const auto tree = &rewrite_tree<Collection>;
    const auto json = &rewrite_json<Collection>;
    // These are the nine keys behind the "9 elements" of the positional rows. There [2] fails for
    // want of a name, [2,"c"] passes because the other seven may be left out, and ten elements are
    // too many.
    const std::string keys =
        "one of `formatVersion`, `name`, `requests`, `environments`, `pipelines`, `specSources`, `authProviders`, "
        "`routeMatchers`, `defaults`";
    // In YAML text a key with nothing after it, like environments in the first row, reads as an
    // empty list, while a written null for requests is an error. For defaults, null means absent,
    // but an empty object is a value of its own and is written back. 4294967295 is the largest
    // u32.
    check_rewrites({
        {"version and name only; empty lists left out", yaml,
         "name: c\nrequests: []\nformatVersion: 2\nenvironments:\npipelines: []\n", "formatVersion: 2\nname: c\n"},
        {"neither key names formatVersion", json, "{}", "missing field `formatVersion`"},
        {"empty defaults kept, null defaults none", json, R"({"formatVersion":2,"name":"","defaults":{}})",
         R"({"formatVersion":2,"name":"","defaults":{}})"},
        {"null defaults", yaml, "formatVersion: 2\nname: c\ndefaults: ~\n", "formatVersion: 2\nname: c\n"},
        {"the largest version", json, R"({"formatVersion":4294967295,"name":"c"})",
         R"({"formatVersion":4294967295,"name":"c"})"},
        {"a quoted version", tree, "formatVersion: '2'\nname: c\n", "invalid type: string \"2\", expected u32"},
        {"FormatVersion is unknown", json, R"({"FormatVersion":2})", "unknown field `FormatVersion`, expected " + keys},
        {"a repeated pipelines key", yaml, "formatVersion: 2\nname: c\npipelines: []\npipelines: []\n",
         "duplicate field `pipelines`"},
        {"a null document from text", yaml, "~\n", "invalid type: unit value, expected struct Collection"},
        {"a null document through the tree", tree, "~\n", "missing field `formatVersion`"},
        {"a sequence document", tree, "- a\n", "invalid type: sequence, expected struct Collection"},
        {"null requests from text", yaml, "formatVersion: 2\nname: c\nrequests: null\n",
         "requests: invalid type: unit value, expected a sequence at line 3 column 11"},
        {"a bare number name through the tree", tree, "formatVersion: 2\nname: 2024\n",
         "invalid type: integer `2024`, expected a string"},
        {"positional: version and name", json, R"([2,"c"])", R"({"formatVersion":2,"name":"c"})"},
        {"positional: the version alone", json, "[2]", "invalid length 1, expected struct Collection with 9 elements"},
        {"positional: ten elements", json, R"([2,"c",[],[],[],[],[],[],null,null])",
         "invalid length 10, expected fewer elements in array"},
        {"an element's error ends the collection", json,
         R"({"formatVersion":2,"name":"c","environments":[{"name":"e","vars":{}}]})",
         "unknown field `vars`, expected `name` or `variables`"},
    });
}
