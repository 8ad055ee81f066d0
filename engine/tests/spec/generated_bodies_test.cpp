#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/spec/load.hpp"
#include "morvane/engine/spec/resolve_document.hpp"
#include "support/peers.hpp"
#include "support/run_send.hpp"

using namespace morvane::engine::spec;
using morvane::schema::Json;
namespace fs = std::filesystem;

namespace {

// The made-up bodies of each operation, as validate-generated.mjs reads them.
Json generated_bodies(const ResolvedSpec& spec) {
    Json out = Json::object();
    for (const auto& endpoint : spec.endpoints) {
        Json request = nullptr;
        const auto& body = endpoint.request.body;
        if (body && body->kind != morvane::schema::BodyKind::Multipart) request = body->content;
        Json responses = Json::object();
        for (const auto& response : endpoint.responses) {
            if (response.example) responses[response.status] = *response.example;
        }
        out[std::string(morvane::schema::to_text(endpoint.request.method)) + " " + endpoint.path] = {
            {"request", request}, {"responses", responses}};
    }
    return out;
}

struct SchemaCase {
    const char* version;
    const char* schema;  // YAML flow
};

// Makes up a body for each case's schema, each the response of its own operation in a description
// of the case's version that also holds `components`, and has ajv judge them: every body is
// checked and accepted, and none of the schemas contradicts itself.
void expect_generated_bodies_fit(std::span<const SchemaCase> cases, std::string_view components = "") {
    const fs::path peers = morvane::engine::testing::source_dir() / "tests" / "peers";
    morvane::engine::testing::ScratchDir dir;
    for (const char* version : {"3.0.3", "3.1.0"}) {
        std::string text = fmt::format("openapi: {}\ninfo: {{title: gen, version: '1'}}\n", version);
        if (!components.empty()) text += fmt::format("components:\n  schemas: {}\n", components);
        text += "paths:\n";
        std::size_t index = 0;
        std::size_t expected = 0;
        for (const SchemaCase& c : cases) {
            ++index;
            if (std::string_view(c.version) != version) continue;
            ++expected;
            text += fmt::format("  /gen/{}:\n    get:\n      responses:\n        '200':\n          description: ok\n"
                                "          content:\n            application/json:\n              schema: {}\n",
                                index, c.schema);
        }
        if (expected == 0) continue;
        const auto document = parse_spec_text(text);
        ASSERT_TRUE(document) << text;
        const auto spec = resolve_spec_document(*document);
        ASSERT_TRUE(spec) << version;
        const std::string location = dir.file(fmt::format("gen-{}.yaml", version));
        const std::string bodies = dir.file(fmt::format("gen-bodies-{}.json", version));
        const std::string verdict = dir.file(fmt::format("gen-verdict-{}.json", version));
        morvane::engine::testing::write_text(location, text);
        morvane::engine::testing::write_text(bodies, generated_bodies(*spec).dump());
        ASSERT_TRUE(morvane::engine::testing::run_command(
            fmt::format("cd '{}' && node validate-generated.mjs '{}' '{}' > '{}'", peers.string(), location, bodies, verdict)));
        const Json result = Json::parse(morvane::engine::testing::read_text(verdict), nullptr, false);
        ASSERT_TRUE(result.is_object()) << version;
        for (const auto& failure : result["failures"]) ADD_FAILURE() << version << ": " << failure.get<std::string>();
        EXPECT_EQ(result["checked"].get<std::size_t>(), expected) << version;
        EXPECT_EQ(result["contradictions"].get<std::size_t>(), 0u) << version;
    }
}

}  // namespace

// Every request and response body the app makes up from a schema, for every operation of the
// public descriptions, is one that ajv accepts under that schema as the description's version
// means it. Descriptions with their own examples keep those and are not checked.
TEST(GeneratedBodies, EveryOperationOfThePublicDescriptionsSatisfiesItsSchema) {
    const fs::path peers = morvane::engine::testing::source_dir() / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "ajv-formats")) GTEST_SKIP() << "the test peers are not installed";
    const fs::path testdata = morvane::engine::testing::source_dir() / ".." / "shared" / "testdata" / "openapi";
    std::vector<fs::path> locations = {testdata / "redocly-cafe-multifile" / "openapi.yaml"};
    for (const auto& entry : fs::directory_iterator(testdata)) {
        if (entry.is_regular_file()) locations.push_back(entry.path());
    }
    morvane::engine::testing::ScratchDir dir;
    // One checker per description, all at once: the large ones take seconds each to compile.
    std::string checkers;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        boost::asio::io_context io;
        std::optional<morvane::engine::EngineResult<ResolvedSpecWithDocument>> loaded;
        morvane::engine::testing::run_send(io, resolve_spec(locations[i].string()), loaded);
        ASSERT_TRUE(loaded && *loaded) << locations[i] << ": " << (*loaded).error().display();
        const std::string bodies = dir.file(fmt::format("bodies{}.json", i));
        morvane::engine::testing::write_text(bodies, generated_bodies((*loaded)->spec).dump());
        checkers += fmt::format("node validate-generated.mjs '{}' '{}' > '{}' & ", locations[i].string(), bodies,
                                dir.file(fmt::format("verdict{}.json", i)));
    }
    ASSERT_TRUE(morvane::engine::testing::run_command("cd '" + peers.string() + "' && { " + checkers + "wait; }"));
    // Bodies the generator is known to miss, each named with its reason; one that passes again
    // fails the test too, so the list cannot outlive its fault.
    struct KnownMiss {
        std::string_view document;
        std::string_view body;  // the start of the checker's failure line
        std::string_view why;
    };
    const std::vector<KnownMiss> known = {};
    std::vector<bool> missed(std::size(known), false);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const Json verdict =
            Json::parse(morvane::engine::testing::read_text(dir.file(fmt::format("verdict{}.json", i))), nullptr, false);
        if (!verdict.is_object()) {
            ADD_FAILURE() << locations[i].filename() << ": the checker gave no verdict";
            continue;
        }
        checked += verdict["checked"].get<std::size_t>();
        for (const auto& failure : verdict["failures"]) {
            const std::string text = failure.get<std::string>();
            const auto miss = std::find_if(std::begin(known), std::end(known), [&](const KnownMiss& k) {
                return locations[i].filename() == k.document && std::string_view(text).starts_with(k.body);
            });
            if (miss != std::end(known)) {
                missed[static_cast<std::size_t>(miss - std::begin(known))] = true;
                continue;
            }
            ADD_FAILURE() << locations[i].filename() << ": " << text;
        }
    }
    for (std::size_t k = 0; k < std::size(known); ++k) {
        EXPECT_TRUE(missed[k]) << known[k].body << " passes now: take it off the known misses (" << known[k].why << ")";
    }
    // Stripe's and GitHub's descriptions alone make up well over a thousand bodies.
    EXPECT_GT(checked, 2000u);
}

// Bodies made up from schemas whose keywords bound the value, in OpenAPI 3.0's and 3.1's forms,
// each a response of its own operation, are accepted by ajv under the description's version.
TEST(GeneratedBodies, BoundedKeywordsOfBothVersionsAreMet) {
    const fs::path peers = morvane::engine::testing::source_dir() / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "ajv-formats")) GTEST_SKIP() << "the test peers are not installed";
    const SchemaCase cases[] = {
        {"3.0.3", "{type: number, minimum: 0, exclusiveMinimum: true}"},
        {"3.0.3", "{type: integer, minimum: 0, exclusiveMinimum: true, maximum: 1, exclusiveMaximum: false}"},
        {"3.0.3", "{type: number, maximum: 0, exclusiveMaximum: true}"},
        {"3.0.3", "{type: integer, minimum: 5, maximum: 5}"},
        {"3.1.0", "{type: number, exclusiveMinimum: 0}"},
        {"3.1.0", "{type: integer, exclusiveMinimum: 0, exclusiveMaximum: 2}"},
        {"3.1.0", "{type: number, exclusiveMinimum: 0.1, exclusiveMaximum: 0.2}"},
        {"3.1.0", "{type: number, exclusiveMaximum: -3}"},
        {"3.0.3", "{type: number, minimum: 0.25, multipleOf: 0.1}"},
        {"3.0.3", "{type: integer, minimum: 7, multipleOf: 5}"},
        {"3.0.3", "{type: integer, maximum: -7, multipleOf: 5}"},
        {"3.0.3", "{type: integer, minimum: 1, multipleOf: 0.5}"},
        {"3.1.0", "{type: number, exclusiveMinimum: 0, maximum: 1000, multipleOf: 0.01}"},
        {"3.0.3", "{type: string, minLength: 12}"},
        {"3.0.3", "{type: string, format: uri, maxLength: 30}"},
        {"3.0.3", "{type: string, pattern: '^[A-Z]{3}-[0-9]{2}$'}"},
        {"3.0.3", "{type: string, pattern: '^[a-z]+$', minLength: 5}"},
        {"3.0.3", "{type: string, format: email}"},
        {"3.0.3", "{type: string, format: uuid, example: not-a-uuid}"},
        {"3.0.3", "{type: string, maxLength: 3, example: far too long}"},
        {"3.0.3", "{type: integer, minimum: 10, example: 3}"},
        {"3.1.0", "{type: string, format: ipv4}"},
        {"3.1.0", "{type: string, format: date}"},
        // Every format ajv-formats checks.
        {"3.0.3", "{type: object, required: [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r], properties: {"
                  "a: {type: string, format: date}, b: {type: string, format: time}, c: {type: string, format: date-time}, "
                  "d: {type: string, format: duration}, e: {type: string, format: uri}, f: {type: string, format: uri-reference}, "
                  "g: {type: string, format: uri-template}, h: {type: string, format: url}, i: {type: string, format: hostname}, "
                  "j: {type: string, format: ipv6}, k: {type: string, format: regex}, l: {type: string, format: json-pointer}, "
                  "m: {type: string, format: relative-json-pointer}, n: {type: string, format: byte}, "
                  "o: {type: integer, format: int32}, p: {type: integer, format: int64}, q: {type: number, format: float}, "
                  "r: {type: number, format: double}}}"},
        {"3.0.3", "{type: array, items: {type: integer}, minItems: 3}"},
        {"3.0.3", "{type: array, items: {type: string}, minItems: 2, uniqueItems: true}"},
        {"3.0.3", "{type: array, items: {type: string, enum: [a, b, c]}, minItems: 3, uniqueItems: true}"},
        {"3.0.3", "{type: array, items: {type: integer}, maxItems: 0}"},
        {"3.0.3", "{allOf: [{type: array, items: {type: object, properties: {code: {type: integer}}}, example: [{code: 1}]}, {enum: [[]]}]}"},
        {"3.0.3", "{allOf: [{type: integer, minimum: 3}, {maximum: 9, multipleOf: 4}]}"},
        {"3.0.3", "{allOf: [{type: string, minLength: 2}, {maxLength: 4, pattern: '^x+$'}]}"},
        {"3.0.3", "{type: object, required: [kind], properties: {kind: {allOf: [{type: string}, {enum: [b]}]}}}"},
        {"3.0.3", "{oneOf: [{type: integer, minimum: 1}, {type: string}]}"},
        {"3.0.3", "{anyOf: [{type: string, minLength: 4}, {type: integer}]}"},
        // The first alternative's value breaks the rest of the schema, or fits a second alternative too.
        {"3.0.3", "{maximum: 5, anyOf: [{type: integer, minimum: 10}, {type: string}]}"},
        {"3.0.3", "{oneOf: [{type: object, properties: {k: {type: string}}}, {type: object, required: [k]}, {type: integer}]}"},
        {"3.1.0", "{type: object, required: [n], properties: {n: {type: [integer, 'null'], exclusiveMinimum: 0}}}"},
        {"3.1.0", "{type: object, required: [c], properties: {c: {const: fixed}}}"},
    };
    expect_generated_bodies_fit(cases);
}

// A schema made of allOf parts, alone or beside alternatives, is made up as one: a value each part
// would make alone breaks the others (a property one part types and another bounds or lists, a
// required list beside another part's properties, a closed part, alternatives the rest narrows).
TEST(GeneratedBodies, AllOfPartsAreMetTogether) {
    const fs::path peers = morvane::engine::testing::source_dir() / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "ajv-formats")) GTEST_SKIP() << "the test peers are not installed";
    const SchemaCase cases[] = {
        // One part types a property an object, another gives its members through a nested allOf.
        {"3.0.3", "{allOf: [{type: object, required: [r], properties: {r: {type: object}}}, "
                  "{properties: {r: {allOf: [{required: [id], properties: {id: {type: string}}}, {properties: {id: {enum: [fixed]}}}]}}}]}"},
        // A text bounded in one part and patterned or formatted in another.
        {"3.0.3", "{allOf: [{type: object, required: [u], properties: {u: {type: string, maxLength: 3}}}, {properties: {u: {pattern: '^a+$'}}}]}"},
        {"3.0.3", "{allOf: [{type: object, required: [m], properties: {m: {type: string, maxLength: 20}}}, {properties: {m: {format: email}}}]}"},
        // Enums intersect, and so do types.
        {"3.0.3", "{allOf: [{type: string, enum: [a, b, c]}, {enum: [c, b]}, {enum: [c]}]}"},
        {"3.0.3", "{allOf: [{type: number, minimum: 1.5}, {type: integer}]}"},
        {"3.0.3", "{allOf: [{type: object, required: [s], properties: {s: {type: string, nullable: true}}}, {properties: {s: {type: string, minLength: 2}}}]}"},
        {"3.1.0", "{allOf: [{type: object, required: [s], properties: {s: {type: [string, 'null']}}}, {properties: {s: {type: string, minLength: 2}}}]}"},
        {"3.1.0", "{allOf: [{type: object, required: [s], properties: {s: {type: [string, 'null']}}}, {properties: {s: {type: [array, 'null']}}}]}"},
        // A closed part keeps the object to the names it lists.
        {"3.0.3", "{allOf: [{type: object, additionalProperties: false, required: [a], properties: {a: {type: integer}, b: {type: integer}}}, "
                  "{properties: {a: {minimum: 3}, c: {type: string}}}]}"},
        // A required list in one part, the properties in another, and a required name no part describes.
        {"3.0.3", "{allOf: [{type: object, properties: {n: {type: integer, minimum: 4}}}, {required: [n, free]}]}"},
        // Alternatives beside the rest of the schema: the one of the allowed kind, made with the rest.
        {"3.0.3", "{allOf: [{anyOf: [{type: object}, {type: array}]}, {type: array, items: {type: integer}, minItems: 1}]}"},
        {"3.0.3", "{allOf: [{anyOf: [{properties: {e: {description: any}}}, {type: string}]}, "
                  "{type: object, required: [e], properties: {e: {type: array, items: {type: integer}}}}]}"},
        // Alternatives that differ only by members none requires.
        {"3.0.3", "{oneOf: [{type: object, properties: {before: {type: string}}}, {type: object, properties: {after: {type: string}}}, "
                  "{type: object, properties: {index: {type: number, minimum: 1}}}]}"},
        // A part whose property leads back to its own schema, and an optional member no value can meet.
        {"3.0.3", "{$ref: '#/components/schemas/Node'}"},
        {"3.0.3", "{type: object, properties: {info: {type: object, enum: [a, b]}, n: {type: integer}}}"},
        // Parts that each bring a oneOf: the value meets exactly one alternative of every list. The
        // first list's first alternative is not of a kind the second allows.
        {"3.0.3", "{allOf: [{oneOf: [{type: string}, {type: object, required: [a], properties: {a: {type: integer}}}]}, "
                  "{oneOf: [{type: object, required: [b]}, {type: array}]}]}"},
        // Three lists whose alternatives overlap: an empty object meets both of each, and a member
        // breaking one list's other alternative is one another list's choice describes.
        {"3.0.3", "{allOf: [{type: object, oneOf: [{properties: {a: {type: string}}}, {properties: {b: {type: string}}}]}, "
                  "{oneOf: [{properties: {c: {type: string}}}, {properties: {d: {type: string}}}]}, "
                  "{oneOf: [{properties: {b: {type: integer}}}, {properties: {e: {type: string}}}]}]}"},
        {"3.0.3", "{allOf: [{type: object, oneOf: [{properties: {a: {type: string}}}, {properties: {b: {type: string}}}]}, "
                  "{oneOf: [{required: [b], properties: {b: {type: string}}}, {required: [c]}]}]}"},
        // A part's oneOf behind references, beside a list that picks its other alternative, and the
        // envelope shape: an anyOf and two oneOf lists on one member, from three parts.
        {"3.0.3", "{allOf: [{$ref: '#/components/schemas/Pet'}, {type: object, oneOf: [{required: [dog], properties: {dog: {type: integer}}}, "
                  "{type: array}]}]}"},
        {"3.0.3", "{allOf: [{type: object, required: [r], properties: {r: {anyOf: [{type: object}, {type: array}, {type: string}]}}}, "
                  "{properties: {r: {oneOf: [{type: object, nullable: true}, {type: string, nullable: true}]}}}, "
                  "{properties: {r: {oneOf: [{$ref: '#/components/schemas/Loose'}, {$ref: '#/components/schemas/Strict'}]}}}]}"},
        // Lists whose alternatives lead back through the allOf, a member down, to the schema that holds them.
        {"3.0.3", "{$ref: '#/components/schemas/Chain'}"},
    };
    expect_generated_bodies_fit(
        cases, "{Base: {type: object, properties: {v: {type: integer}}}, Node: {allOf: [{$ref: '#/components/schemas/Base'}, "
               "{type: object, required: [v], properties: {v: {minimum: 1}, next: {$ref: '#/components/schemas/Node'}}}]}, "
               "Pet: {allOf: [{$ref: '#/components/schemas/Kinds'}]}, "
               "Kinds: {oneOf: [{type: object, required: [cat], properties: {cat: {type: string}}}, "
               "{type: object, required: [dog], properties: {dog: {type: integer}}}]}, "
               "Loose: {type: object, required: [id, mode], properties: {id: {type: string}, mode: {enum: [on, off]}}}, "
               "Strict: {type: object, required: [id, mode, fallback], properties: {id: {type: string}, mode: {enum: [on, off]}}}, "
               "Chain: {allOf: [{type: object, properties: {v: {type: integer}}}, "
               "{oneOf: [{required: [next], properties: {next: {$ref: '#/components/schemas/Chain'}}}, {required: [v]}]}, "
               "{oneOf: [{$ref: '#/components/schemas/Link'}, {type: object, required: [w]}]}]}, "
               "Link: {allOf: [{$ref: '#/components/schemas/Base'}, {required: [back], properties: {back: {$ref: '#/components/schemas/Chain'}}}]}}");
}
