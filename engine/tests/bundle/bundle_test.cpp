/*
 * Checks that the bundler turns references to other files and URLs into local components of one
 * document, and pins the warnings for those it cannot resolve. Small tests call the text helpers
 * directly; larger ones write YAML files to a scratch folder, or serve them over HTTP, and run the
 * whole bundler through bundled(). That helper changes the root document in place and hands back
 * the warnings, so a test reads its outcome from both. References are taken in byte order of their
 * absolute text, and the order of warnings and the numbers added to clashing names rest on that.
 */
#include "morvane/engine/bundle/bundle.hpp"

#include <filesystem>
#include <map>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/engine/spec/document_text.hpp"
#include "spec/yaml_doc.hpp"
#include "support/peers.hpp"
#include "support/route_server.hpp"
#include "support/run_send.hpp"

using namespace morvane::engine::bundle;
using morvane::engine::testing::RouteReply;
using morvane::engine::testing::RouteServer;
using morvane::engine::testing::ScratchDir;
using morvane::schema::Json;
namespace fs = std::filesystem;

namespace {

// Drives the bundler to its end on a private io_context. The placeholder entry matters: if no
// result arrives, the list is not empty, so a test that expects no warnings fails instead of
// passing by accident.
std::vector<std::string> bundled(Json& root, const std::string& location, const Limits& limits = {}) {
    boost::asio::io_context io;
    std::optional<std::vector<std::string>> warnings;
    morvane::engine::testing::run_send(io, bundle_external_refs(root, location, limits), warnings);
    return warnings.value_or(std::vector<std::string>{"did not finish"});
}

// Creates the parent folders first, so a test can name a nested path without preparing its
// directories.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    morvane::engine::testing::write_text(path.string(), text);
}

// With the variable set to /src/engine the result is /src/engine/../shared/testdata/openapi, a
// folder beside the engine one. Without it the path starts at ".." and so depends on the working
// directory.
fs::path testdata() {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return fs::path(root ? root : "") / ".." / "shared" / "testdata" / "openapi";
}

// Gathers the reference texts in the order walk_refs reports them, so a test can judge a whole
// document without knowing where its references sit.
std::vector<std::string> refs_of(const Json& value) {
    std::vector<std::string> refs;
    walk_refs(value, [&](const std::string& ref) { refs.push_back(ref); });
    return refs;
}

}  // namespace

TEST(BundleRefs, AbsolutizesAgainstFilesAndUrls) {
    // mark_local decides what becomes of a reference that is only a fragment. When false,
    // "#/components/schemas/A" stays as it is. When true, the base goes in front, so that
    // "#/definitions/Pet" from Pet.yaml still means Pet.yaml after it has moved into another
    // document.
    struct Case {
        const char* base;
        const char* ref;
        bool mark_local;
        const char* expected;
    };
    // Relative paths resolve against the folder of the base and lose "." segments, doubled slashes
    // and an empty fragment. Steps above a relative start are kept: from a/b.yaml,
    // "../../../c.yaml" spends one ".." on leaving a, and "../../c.yaml" remains. Against a URL, a
    // leading slash replaces the path, a leading "//" replaces the host as well, and a full URL
    // ignores the base.
    const Case cases[] = {
        {"specs/openapi.yaml", "common.yaml#/components/schemas/Pet", false, "specs/common.yaml#/components/schemas/Pet"},
        {"specs/openapi.yaml", "./common.yaml#/X", false, "specs/common.yaml#/X"},
        {"specs/api/openapi.yaml", "../shared/errors.yaml#/responses/NotFound", false,
         "specs/shared/errors.yaml#/responses/NotFound"},
        {"openapi.yaml", "a//b/./c.yaml#", false, "a/b/c.yaml"},
        {"/root.yaml", "/x/../../y.yaml", false, "y.yaml"},
        {"a/b.yaml", "../../../c.yaml", false, "../../c.yaml"},
        {"specs/openapi.yaml", "", false, "specs"},
        {"", "x.yaml", false, "x.yaml"},
        {"specs/openapi.yaml", "#/components/schemas/A", false, "#/components/schemas/A"},
        {"specs/Pet.yaml", "#/definitions/Pet", true, "specs/Pet.yaml#/definitions/Pet"},
        {"http://h:1/api/openapi.yaml", "models.yaml#/Pet", false, "http://h:1/api/models.yaml#/Pet"},
        {"http://h:1/api/openapi.yaml", "../x/./m.yaml", false, "http://h:1/x/m.yaml"},
        {"http://h:1/api/openapi.yaml", "/root.yaml", false, "http://h:1/root.yaml"},
        {"http://h:1/api/openapi.yaml", "//other:2/m.yaml", false, "http://other:2/m.yaml"},
        {"https://h/a.yaml", "http://elsewhere/b.yaml#/B", false, "http://elsewhere/b.yaml#/B"},
    };
    for (const auto& c : cases) {
        // The doubled braces build an object with one key, not an array of two strings.
        Json doc = {{"$ref", c.ref}};
        absolutize_refs_with(doc, c.base, c.mark_local);
        EXPECT_EQ(doc["$ref"], c.expected) << c.base << " " << c.ref;
    }
}

TEST(BundleRefs, SectionsNamesAndPointers) {
    struct Case {
        const char* ref;
        const char* section;
        const char* name;
    };
    const Case cases[] = {
        {"s/errors.yaml#/responses/NotFound", "responses", "NotFound"},
        {"p.yaml#/components/parameters/limit", "parameters", "limit"},
        {"m.yaml#/Pet", "schemas", "Pet"},
        {"m.yaml#/definitions/Pet", "schemas", "Pet"},
        {"dir/pet.yaml", "schemas", "pet"},
        {"dir/.hidden", "schemas", ".hidden"},
        {"dir/..", "schemas", "External"},
        {"", "schemas", "External"},
        {"http://h/x/spec.json?v=1.2", "schemas", "spec.json_v_1"},
        {"m.yaml#/a/my name/Caf\xC3\xA9", "schemas", "Caf_"},
        {"m.yaml#/a~1b", "schemas", "a_1b"},
    };
    for (const auto& c : cases) {
        // A section named in the pointer is used, as with "#/responses/NotFound". Everything else
        // in the table falls back to schemas, including "definitions" and references without a
        // fragment.
        EXPECT_EQ(infer_section(c.ref), c.section) << c.ref;
        // The name is the last pointer segment, or the file name without its extension when there
        // is no fragment. For "spec.json?v=1.2" the part from the last dot goes, then "?" and "="
        // become underscores: "spec.json_v_1". Pointer escapes are not decoded, so "a~1b" gives
        // "a_1b". If nothing usable is left, as with "dir/..", the name is External.
        EXPECT_EQ(suggest_name(c.ref), c.name) << c.ref;
    }

    const Json doc = Json::parse(R"({"a": {"b/c": {"~d": 1}, "list": [{"x": 1}]}})");
    // In a pointer "~1" stands for a slash and "~0" for a tilde, so this walks a, then "b/c", then
    // "~d".
    EXPECT_EQ(*pointer_lookup(doc, "/a/b~1c/~0d"), 1);
    // Empty segments are skipped, so a pointer made of slashes ends where it began. Comparing
    // addresses shows that the result points into the document and is not a copy. The node cap
    // test below relies on the same skipping.
    EXPECT_EQ(pointer_lookup(doc, "///"), &doc);
    // Arrays are not stepped into, even with an index that exists; the result is null, as for a
    // missing key.
    EXPECT_EQ(pointer_lookup(doc, "/a/list/0"), nullptr);
    EXPECT_EQ(pointer_lookup(doc, "/a/missing"), nullptr);
}

// The folder in the location does not exist, and the target Ok is not defined. With only local
// references nothing has to be loaded, so there is no warning and no new entry in the root.
TEST(BundleRefs, LocalOnlyRootIsLeftAlone) {
    Json root = yaml_doc("paths: {/a: {get: {responses: {'200': {$ref: '#/components/responses/Ok'}}}}}");
    const Json before = root;
    EXPECT_TRUE(bundled(root, "/nowhere/openapi.yaml").empty());
    EXPECT_EQ(root, before);
}

TEST(BundleRefs, PlacesFragmentsFromFilesUnderFreeNames) {
    ScratchDir dir;
    // The root file is not written to disk. The bundler gets it already parsed and needs the path
    // as the base for its relative references.
    const fs::path root_path = dir.path() / "specs" / "openapi.yaml";
    write_file(dir.path() / "specs" / "common.yaml", "components: {schemas: {Pet: {type: object}}}\n");
    write_file(dir.path() / "specs" / "other.yaml", "Pet: {type: string}\n");
    write_file(dir.path() / "specs" / "pet.yaml", "type: integer\n");
    write_file(dir.path() / "shared" / "errors.yaml", "responses: {NotFound: {description: gone}}\n");
    // The names clash on purpose: the root already has a Pet, common.yaml and other.yaml each
    // bring another, and pet.yaml suggests one that differs only in case.
    Json root = yaml_doc(R"(
components: {schemas: {Pet: {type: boolean}, Other: {$ref: 'other.yaml#/Pet'}, Whole: {$ref: 'pet.yaml'}}}
paths:
  /a:
    get:
      parameters: [{$ref: './common.yaml#/components/schemas/Pet'}, {$ref: 'common.yaml#/components/schemas/Pet'}]
      responses:
        '200': {$ref: 'other.yaml#/Pet'}
        '201': {$ref: 'pet.yaml'}
        '404': {$ref: '../shared/errors.yaml#/responses/NotFound'}
        '500': {$ref: 'missing.yaml#/X'}
        '501': {$ref: 'missing.yaml#/X'}
        '502': {$ref: 'common.yaml#/components/schemas/Gone'}
)");
    const auto warnings = bundled(root, root_path.string());
    const std::string specs = (dir.path() / "specs").string();
    // missing.yaml#/X is used twice but reported once. The missing fragment comes first because
    // common.yaml sorts before missing.yaml. ASSERT is needed here, since the lines below index
    // into the list.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with(fmt::format("$ref '{}/common.yaml#/components/schemas/Gone': '#/components/"
                                                    "schemas/Gone' not found in the referenced document",
                                                    specs)))
        << warnings[0];
    EXPECT_EQ(warnings[1], fmt::format("$ref '{0}/missing.yaml#/X': spec resolution failed: reading {0}/missing.yaml: "
                                       "No such file or directory",
                                       specs));
    const Json& schemas = root["components"]["schemas"];
    // The root's own Pet keeps its name. The others take the next free number in byte order of
    // their references, common.yaml before other.yaml, so the object is Pet_2 and the string is
    // Pet_3. Names differ by case, so "pet" needs no number.
    EXPECT_EQ(schemas["Pet"]["type"], "boolean");
    EXPECT_EQ(schemas["Pet_2"]["type"], "object");
    EXPECT_EQ(schemas["Pet_3"]["type"], "string");
    EXPECT_EQ(schemas["pet"]["type"], "integer");
    EXPECT_EQ(root["components"]["responses"]["NotFound"]["description"], "gone");
    const Json& op = root["paths"]["/a"]["get"];
    // "./common.yaml" and "common.yaml" turn into the same absolute text, so both uses share one
    // copy.
    EXPECT_EQ(op["parameters"][0]["$ref"], "#/components/schemas/Pet_2");
    EXPECT_EQ(op["parameters"][1]["$ref"], "#/components/schemas/Pet_2");
    EXPECT_EQ(schemas["Other"]["$ref"], "#/components/schemas/Pet_3");
    EXPECT_EQ(schemas["Whole"]["$ref"], "#/components/schemas/pet");
    // One reference text has one placement, in the section of the first place it is used.
    EXPECT_EQ(op["responses"]["200"]["$ref"], "#/components/schemas/Pet_3");
    EXPECT_EQ(op["responses"]["201"]["$ref"], "#/components/schemas/pet");
    EXPECT_EQ(op["responses"]["404"]["$ref"], "#/components/responses/NotFound");
    // A reference that could not be loaded keeps its absolute form and so still tells which file
    // was meant.
    EXPECT_EQ(op["responses"]["501"]["$ref"], specs + "/missing.yaml#/X");
}

// The layout of large multi-file descriptions: whole operations in files, everything they use
// in a folder beside the spec's own.
TEST(BundleRefs, OperationsComeBackInPlaceAndWholeFilesGoToTheSectionOfTheirUse) {
    ScratchDir dir;
    const fs::path api = dir.path() / "specs" / "api";
    // References in an operation file resolve against that file's own folder: from specs/api/ops,
    // "../../shared/params.yaml" is specs/shared/params.yaml. Resolving them against the root's
    // folder would miss the file.
    write_file(api / "ops" / "list.yaml", R"(
operationId: list
parameters: [{$ref: '../../shared/params.yaml#/Limit'}]
responses:
  '200': {$ref: '../../shared/responses.yaml#/Ok'}
  '404': {$ref: '../../shared/errors.yaml'}
)");
    write_file(api / "ops" / "create.yaml", R"(
operationId: create
requestBody: {$ref: 'bodies/create.yaml'}
responses:
  '201':
    description: made
    headers: {X-Id: {$ref: '../../shared/headers.yaml#/Id'}}
    links: {self: {$ref: '../../shared/links.yaml#/Self'}}
    content: {application/json: {examples: {one: {$ref: '../../shared/examples.yaml#/One'}}}}
)");
    write_file(api / "ops" / "bodies" / "create.yaml", "content: {application/json: {schema: {type: object}}}\n");
    write_file(dir.path() / "specs" / "shared" / "params.yaml", "Limit: {name: limit, in: query}\n");
    write_file(dir.path() / "specs" / "shared" / "responses.yaml", "Ok: {description: ok}\n");
    write_file(dir.path() / "specs" / "shared" / "errors.yaml", "description: gone\n");
    write_file(dir.path() / "specs" / "shared" / "headers.yaml", "Id: {schema: {type: string}}\n");
    write_file(dir.path() / "specs" / "shared" / "links.yaml", "Self: {operationId: list}\n");
    write_file(dir.path() / "specs" / "shared" / "examples.yaml", "One: {value: {id: 1}}\n");
    Json root = yaml_doc(R"(
paths:
  /droplets:
    get: {$ref: 'ops/list.yaml'}
    post: {$ref: 'ops/create.yaml'}
    put: {$ref: 'ops/missing.yaml'}
)");
    const auto warnings = bundled(root, (api / "openapi.yaml").string());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(fmt::format("$ref '{}/ops/missing.yaml': ", api.string()))) << warnings[0];
    const Json& item = root["paths"]["/droplets"];
    // The content of the operation file takes the place of the reference inside the path item,
    // while the parts it uses go under components.
    EXPECT_EQ(item["get"]["operationId"], "list");
    // By its text alone "params.yaml#/Limit" would count as a schema, as "m.yaml#/Pet" does in the
    // table above. Its place in a parameters list is what sends it to this section.
    EXPECT_EQ(item["get"]["parameters"][0]["$ref"], "#/components/parameters/Limit");
    EXPECT_EQ(item["get"]["responses"]["200"]["$ref"], "#/components/responses/Ok");
    // There is no fragment here, so the section comes from the use under responses and the name
    // from the file, errors.yaml.
    EXPECT_EQ(item["get"]["responses"]["404"]["$ref"], "#/components/responses/errors");
    const Json& created = item["post"]["responses"]["201"];
    EXPECT_EQ(item["post"]["requestBody"]["$ref"], "#/components/requestBodies/create");
    EXPECT_EQ(created["headers"]["X-Id"]["$ref"], "#/components/headers/Id");
    EXPECT_EQ(created["links"]["self"]["$ref"], "#/components/links/Self");
    EXPECT_EQ(created["content"]["application/json"]["examples"]["one"]["$ref"], "#/components/examples/One");
    EXPECT_EQ(item["put"]["$ref"], api.string() + "/ops/missing.yaml");
    // No reference here stands where a schema belongs. A schemas section would mean that the place
    // of use was ignored in favour of the default.
    EXPECT_FALSE(root["components"].contains("schemas")) << root["components"].dump();
}

TEST(BundleRefs, FilesOutsideTheGivenFolderAreRefusedLinksIncluded) {
    ScratchDir dir;
    // Resolving the scratch folder first leaves the links made below as the only ones on these
    // paths, so the paths expected in the warnings match exactly.
    const fs::path base = fs::canonical(dir.path());
    const fs::path project = base / "project";
    write_file(project / "specs" / "api" / "pet.yaml", "Pet: {type: string}\n");
    write_file(project / "shared" / "errors.yaml", "NotFound: {description: gone}\n");
    write_file(base / "secret" / "key", "Key: {const: hunter2}\n");
    // Two links lead out of the project, one to a file that exists and one to nothing; creating a
    // link does not need its target to exist.
    fs::create_symlink(base / "secret" / "key", project / "specs" / "api" / "linked.yaml");
    fs::create_symlink(base / "secret" / "absent", project / "specs" / "api" / "gone.yaml");
    // A relative link target is read from the folder that holds the link, so this one reaches
    // project/specs/api/pet.yaml and stays inside.
    fs::create_symlink("../specs/api/pet.yaml", project / "shared" / "pet-link.yaml");
    Json root = yaml_doc(R"(
paths:
  /a:
    get:
      responses:
        '200': {$ref: 'pet.yaml#/Pet'}
        '201': {$ref: '../../shared/pet-link.yaml#/Pet'}
        '404': {$ref: '../../shared/errors.yaml#/NotFound'}
        '500': {$ref: '../../../secret/key#/Key'}
        '501': {$ref: 'linked.yaml#/Key'}
        '502': {$ref: 'gone.yaml#/Key'}
)");
    Limits limits;
    // The allowed folder is wider than the root's own: "../../shared" leaves specs/api but stays
    // within project, while "../../../secret" climbs one step further and leaves it.
    limits.files_within = project.string();
    const auto warnings = bundled(root, (project / "specs" / "api" / "openapi.yaml").string(), limits);
    const std::string api = (project / "specs" / "api").string();
    EXPECT_EQ(warnings, (std::vector<std::string>{
        // A link out is named alone, whether its target exists or not.
        fmt::format("$ref '{0}/gone.yaml#/Key': {0}/gone.yaml leads outside the project folder; Morvane "
                    "does not follow it",
                    api),
        fmt::format("$ref '{0}/linked.yaml#/Key': {0}/linked.yaml leads outside the project folder; Morvane "
                    "does not follow it",
                    api),
        fmt::format("$ref '{0}/key#/Key': {0}/key leads outside the project folder; Morvane does not follow it",
                    (base / "secret").string())}));
    // Searching the whole output catches the outside file's text wherever it might have been
    // copied.
    EXPECT_EQ(root.dump().find("hunter2"), std::string::npos);
    const Json& responses = root["paths"]["/a"]["get"]["responses"];
    // Two reference texts lead to the same pet.yaml and count as two, so there are two copies.
    // shared/pet-link.yaml sorts before specs/api/pet.yaml and takes the plain name, which leaves
    // Pet_2 for the direct reference.
    EXPECT_EQ(responses["200"]["$ref"], "#/components/responses/Pet_2");
    EXPECT_EQ(responses["201"]["$ref"], "#/components/responses/Pet");
    EXPECT_EQ(responses["404"]["$ref"], "#/components/responses/NotFound");
}

TEST(BundleRefs, DocumentsThatReferToEachOtherAreCopiedOnce) {
    ScratchDir dir;
    // A leads to B and back, and also to itself. Its "#/A" has to be tied to a.yaml when A is
    // copied; otherwise it would point to a place in the root that does not exist.
    write_file(dir.path() / "a.yaml", "A: {properties: {b: {$ref: 'b.yaml#/B'}, self: {$ref: '#/A'}}}\n");
    write_file(dir.path() / "b.yaml", "B: {properties: {a: {$ref: 'a.yaml#/A'}}}\n");
    Json root = yaml_doc("paths: {}\nx: {$ref: 'a.yaml#/A'}\n");
    EXPECT_TRUE(bundled(root, (dir.path() / "root.yaml").string()).empty());
    // The cycle ends because a reference that already has a placement is pointed there and not
    // copied anew.
    EXPECT_EQ(root["components"]["schemas"].size(), 2u);
    for (const auto& ref : refs_of(root)) EXPECT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_EQ(root["components"]["schemas"]["A"]["properties"]["self"]["$ref"], "#/components/schemas/A");
}

// A part wanted again after it went into the root, or a part inside it, or its whole document,
// still comes out as the document holds it.
TEST(BundleRefs, PartsWantedAgainComeOutWhole) {
    ScratchDir dir;
    write_file(dir.path() / "other.yaml", "A: {type: string, whole: {$ref: 'other.yaml'}}\nB: {type: integer}\n");
    write_file(dir.path() / "nested.yaml", "N: {type: object, properties: {p: {type: string}}}\n");
    Json root = yaml_doc("paths: {}\nrefs: [{$ref: 'other.yaml#/A'}, {$ref: 'other.yaml#/B'}, {$ref: 'nested.yaml#/N'},"
                         " {$ref: 'nested.yaml#/N/properties/p'}]\n");
    EXPECT_TRUE(bundled(root, (dir.path() / "root.yaml").string()).empty());
    // A is placed on its own and again inside the copy of the whole document, which only A's own
    // reference asks for. That inner A must be complete, with its reference pointing at the copy
    // that contains it. In the same way p gets its own entry while N keeps its p inline.
    EXPECT_EQ(root["components"]["schemas"], yaml_doc(R"(
N: {type: object, properties: {p: {type: string}}}
p: {type: string}
A: {type: string, whole: {$ref: '#/components/schemas/other'}}
B: {type: integer}
other:
  A: {type: string, whole: {$ref: '#/components/schemas/other'}}
  B: {type: integer}
)"));
}

TEST(BundleRefs, ChainsEndWithinSixteenPasses) {
    struct Case {
        int documents;
        bool warned;
        bool all_local;
    };
    // A pass brings in one more document, because the next reference shows up only once its holder
    // has been copied. With 15 documents the work ends in time. With 16 the last pass places d16
    // and nothing external is left, but the warning still comes. With 17 the reference to d17
    // stays external. Hence two separate flags for one limit.
    for (const Case c : {Case{15, false, true}, Case{16, true, true}, Case{17, true, false}}) {
        ScratchDir dir;
        for (int i = 1; i <= c.documents; ++i) {
            // The last document ends the chain with an empty map. Its "{}" is handed to the next
            // call as an argument and is not read as a format there.
            const std::string next = i < c.documents ? fmt::format("{{$ref: 'd{}.yaml#/D{}'}}", i + 1, i + 1) : "{}";
            write_file(dir.path() / fmt::format("d{}.yaml", i), fmt::format("D{}: {{next: {}}}\n", i, next));
        }
        Json root = yaml_doc("paths: {}\nstart: {$ref: 'd1.yaml#/D1'}\n");
        const auto warnings = bundled(root, (dir.path() / "root.yaml").string());
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.documents;
        if (c.warned) {
            EXPECT_EQ(warnings.back(),
                      "stopped resolving $refs after 16 rounds \u2014 the document may have a reference cycle");
        }
        const auto refs = refs_of(root);
        const bool all_local = std::all_of(refs.begin(), refs.end(), [](auto& r) { return r.starts_with('#'); });
        EXPECT_EQ(all_local, c.all_local) << c.documents;
    }
}

TEST(BundleRefs, RefusesTheDocumentPastEachCap) {
    ScratchDir dir;
    std::string paths = "paths: {}\nrefs:\n";
    // Counting to 256 inclusive gives 257 small documents, and zz-big.yaml makes 258. Three-digit
    // padding makes byte order agree with number order, so it is known which documents meet a cap
    // first.
    for (int i = 0; i <= 256; ++i) {
        write_file(dir.path() / fmt::format("d{:03}.yaml", i), "type: string\n");
        paths += fmt::format("  - {{$ref: 'd{:03}.yaml'}}\n", i);
    }
    write_file(dir.path() / "zz-big.yaml", "description: " + std::string(200, 'x') + "\n");
    paths += "  - {$ref: 'zz-big.yaml'}\n";
    const std::string root_path = (dir.path() / "root.yaml").string();
    const std::string folder = dir.path().string();

    Limits few;
    // d000 to d255 fill this cap exactly, which leaves d256 and zz-big.yaml to be refused.
    few.max_documents = 256;
    Json root = yaml_doc(paths);
    auto warnings = bundled(root, root_path, few);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], fmt::format("$ref '{}/d256.yaml': refused to load more than 256 referenced documents", folder));
    EXPECT_EQ(warnings[1], fmt::format("$ref '{}/zz-big.yaml': refused to load more than 256 referenced documents", folder));

    // bundled() has changed root, so the text is parsed afresh for every run. The default limits
    // admit all 258 documents.
    root = yaml_doc(paths);
    EXPECT_TRUE(bundled(root, root_path).empty());

    Limits small;
    small.fetch.max_bytes = 100;
    // Reaching the total exactly is allowed: d000 to d009 take 130 bytes, and d010 is the first
    // one refused.
    small.max_total_bytes = 13 * 10;  // ten documents of "type: string\n"
    root = yaml_doc(paths);
    warnings = bundled(root, root_path, small);
    // 247 of the small documents are refused and zz-big.yaml adds one more, which makes 248.
    ASSERT_EQ(warnings.size(), 257u - 10u + 1u);
    EXPECT_EQ(warnings.front(),
              fmt::format("$ref '{}/d010.yaml': refused to load more than 130 bytes of referenced documents", folder));
    // zz-big.yaml has 13 + 200 + 1 = 214 bytes. It is reported for its own size, although the
    // total is used up by then as well.
    EXPECT_EQ(warnings.back(),
              fmt::format("$ref '{0}/zz-big.yaml': spec resolution failed: {0}/zz-big.yaml is larger than 100 bytes",
                          folder));
}

// Each spelling of one pointer ("#/A", "#//A", ...) is a distinct reference with its own copy.
TEST(BundleRefs, CountsEveryCopyAgainstTheNodeCap) {
    ScratchDir dir;
    std::string fragment = "A:\n  type: object\n  properties:\n";
    for (int i = 0; i < 99; ++i) fragment += fmt::format("    p{}: {{type: string}}\n", i);
    write_file(dir.path() / "big.yaml", fragment);  // A holds 1 + 2 + 1 + 99 * 2 = 202 nodes
    std::string text = "paths: {}\nrefs:\n";
    // Empty pointer segments are skipped, so all 40 spellings find the same A although their texts
    // differ.
    for (int slashes = 1; slashes <= 40; ++slashes) {
        text += fmt::format("  - {{$ref: 'big.yaml#{}A'}}\n", std::string(slashes, '/'));
    }
    const std::string root_path = (dir.path() / "root.yaml").string();

    Limits limits;
    // Room for exactly three copies, 606 nodes. Of the 40 references 37 are then refused.
    limits.max_copied_nodes = 202 * 3;
    Json root = yaml_doc(text);
    auto warnings = bundled(root, root_path, limits);
    ASSERT_EQ(warnings.size(), 37u);
    // Byte order puts the longest run of slashes first.
    EXPECT_EQ(warnings.front(), fmt::format("$ref '{}/big.yaml#{}A': refused to copy more than 606 nodes of "
                                            "referenced documents",
                                            dir.path().string(), std::string(37, '/')));
    EXPECT_EQ(root["components"]["schemas"].size(), 3u);

    root = yaml_doc(text);
    // 40 copies of 202 nodes, 8080 in all, fit within the default cap.
    EXPECT_TRUE(bundled(root, root_path).empty());
    EXPECT_EQ(root["components"]["schemas"].size(), 40u);
}

TEST(BundleRefs, FollowsUrlsOverHttp) {
    // The server's handler refers to this variable, so it has to be declared before the server and
    // outlive it.
    const fs::path petstore = testdata() / "oai-v2.0-petstore-separate";
    RouteServer server([&](const std::string& target) {
        // The two-second delay is far beyond the 300 ms fetch timeout set below, so this address
        // times out even on a slow machine.
        if (target.starts_with("/slow/")) return RouteReply{200, "a: 1", {}, std::chrono::milliseconds(2000)};
        return RouteServer::from_folder(petstore, target);
    });
    const std::string root_url = server.url("/spec/swagger.yaml");
    // The root is read straight from the folder and not through the server; root_url alone makes
    // its references resolve to HTTP addresses.
    auto text = morvane::engine::spec::parse_spec_text(
        RouteServer::from_folder(petstore, "/spec/swagger.yaml").body);
    ASSERT_TRUE(text);
    Json root = std::move(text).value();
    root["x-extra"] = Json::array({{{"$ref", "missing.yaml#/X"}},
                                   {{"$ref", "file:///etc/hostname"}},
                                   {{"$ref", "/slow/a.yaml"}}});
    Limits limits;
    limits.fetch.timeout = std::chrono::milliseconds(300);
    // With files disallowed, the file: reference is refused whether or not the machine has such a
    // file, which keeps the first warning the same everywhere.
    limits.allow_files = false;
    const auto warnings = bundled(root, root_url, limits);
    ASSERT_EQ(warnings.size(), 3u);
    // Byte order puts "file:" before "http:", and /slow before /spec, which differs from the order
    // in x-extra.
    EXPECT_EQ(warnings[0], "$ref 'file:///etc/hostname': spec resolution failed: reading file:///etc/hostname: a "
                           "document loaded from a URL cannot refer to local files");
    EXPECT_TRUE(warnings[1].starts_with(fmt::format("$ref '{0}/slow/a.yaml': spec resolution failed: fetching "
                                                    "{0}/slow/a.yaml: no complete reply within 300 ms",
                                                    server.origin())))
        << warnings[1];
    EXPECT_EQ(warnings[2], fmt::format("$ref '{0}/spec/missing.yaml#/X': spec resolution failed: fetching "
                                       "{0}/spec/missing.yaml: HTTP 404",
                                       server.origin()));
    for (const char* name : {"Pet", "NewPet", "Error"}) {
        EXPECT_TRUE(root["components"]["schemas"].contains(name)) << name << " " << root["components"].dump();
    }
    for (const char* name : {"tagsParam", "limitsParam"}) {
        EXPECT_TRUE(root["components"]["parameters"].contains(name)) << name << " " << root["components"].dump();
    }
    std::map<std::string, int> gets;
    // A count above one would mean that a document was fetched again instead of reused for its
    // other references, or that a failed address was tried anew.
    for (const auto& seen : server.seen()) ++gets[seen.target];
    for (const auto& [target, count] : gets) EXPECT_EQ(count, 1) << target;
}
