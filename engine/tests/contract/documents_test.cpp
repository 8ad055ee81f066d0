// Schemas of the real-world OpenAPI documents of the shared test data.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <morvane/engine/contract/diff.hpp>
#include <morvane/engine/spec/document_text.hpp>
#include <morvane/engine/spec/resolve_document.hpp>

#include "support/peers.hpp"

using namespace morvane::engine;
using namespace morvane::engine::contract;
using morvane::schema::Json;
namespace fs = std::filesystem;
namespace engine_testing = morvane::engine::testing;

namespace {

// MORVANE_SOURCE_DIR must be set when the tests run. The documents lie in a sibling of that
// directory, so they are reached by going one level up.
fs::path openapi_data() { return fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "../shared/testdata/openapi"; }

// Throws with the parser's message when the text cannot be parsed, so a broken file fails the test
// at once and no caller has to check for an empty document.
Json document_at(const fs::path& path) {
    auto parsed = spec::parse_spec_text(engine_testing::read_text(path.string()));
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return std::move(parsed).value();
}

// Checks the order that holds for every snapshot, whatever document it came from. Starting each
// loop at 1 leaves lists of zero or one entry without a pair to compare.
void expect_invariants(const ResolvedSchema& schema) {
    for (std::size_t i = 1; i < schema.operations.size(); ++i) {
        // Not a strict comparison, because ids may repeat.
        EXPECT_LE(schema.operations[i - 1].id, schema.operations[i].id);
    }
    for (const SchemaOperation& operation : schema.operations) {
        for (const auto* fields : {&operation.inputs, &operation.outputs}) {
            for (std::size_t i = 1; i < fields->size(); ++i) {
                // Strict, unlike the ids: a path stands at most once on each side of an operation,
                // so this checks for duplicates as well as for order.
                EXPECT_LT((*fields)[i - 1].path, (*fields)[i].path) << operation.id;
            }
        }
    }
}

TEST(DocumentSchemas, EveryResolvedDocumentGivesOneOperationPerEndpoint) {
    int documents = 0;
    for (const auto& entry : fs::directory_iterator(openapi_data())) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const Json document = document_at(entry.path());
        auto resolved = spec::resolve_spec_document(document);
        if (!resolved) continue;  // a webhook-only document has no paths
        // Built without the document, so only the endpoints become operations and the count must
        // match theirs exactly.
        ResolvedSchema schema = ResolvedSchema::from_openapi(resolved.value(), entry.path().filename().string());
        EXPECT_EQ(schema.operations.size(), resolved->endpoints.size());
        expect_invariants(schema);
        EXPECT_TRUE(diff_schemas(schema, schema).changes.empty());
        // With the document, its named schemas join the endpoints; a snapshot without them
        // compares with one that has them as with itself.
        const ResolvedSchema whole = ResolvedSchema::from_openapi(resolved.value(), "whole", &document);
        expect_invariants(whole);
        EXPECT_EQ(std::ranges::count_if(whole.operations,
                                        [](const SchemaOperation& op) { return !whole_type_operation(op.id); }),
                  std::ptrdiff_t(resolved->endpoints.size()));
        EXPECT_TRUE(diff_schemas(whole, whole).changes.empty());
        EXPECT_TRUE(diff_schemas(schema, whole).changes.empty());
        EXPECT_TRUE(diff_schemas(whole, schema).changes.empty());
        ++documents;
    }
    // Skipped documents are not counted, so a missing set of files or a resolver that refuses
    // everything fails here instead of passing with nothing checked.
    EXPECT_GE(documents, 6);
}

TEST(DocumentSchemas, TwilioAgainstAMutatedCopy) {
    const Json original = document_at(openapi_data() / "twilio_api_v2010.json");
    Json mutated = original;
    Json& paths = mutated["paths"];
    // A copy of the key, taken before the erase destroys the entry that holds it.
    const std::string removed = paths.begin().key();
    paths.erase(removed);
    // A required query parameter on the first GET left.
    std::string changed_path;
    for (auto& [path, item] : paths.items()) {
        if (item.contains("get")) {
            item["get"]["parameters"].push_back({{"name", "NewFilter"}, {"in", "query"}, {"required", true},
                                                 {"schema", {{"type", "string"}}}});
            changed_path = path;
            break;
        }
    }
    // Without a GET to change, the later checks would look for a parameter that was never added.
    ASSERT_FALSE(changed_path.empty());

    auto before = spec::resolve_spec_document(original);
    auto after = spec::resolve_spec_document(mutated);
    ASSERT_TRUE(before && after);
    SchemaDiff diff = diff_schemas(ResolvedSchema::from_openapi(before.value(), "v1"),
                                   ResolvedSchema::from_openapi(after.value(), "v2"));
    // A diff carries the source of the second, newer schema.
    EXPECT_EQ(diff.source, "v2");
    bool saw_removed = false, saw_required = false;
    for (const SchemaChange& change : diff.changes) {
        // Both edits break callers, so a change that is not breaking would be one nobody made.
        EXPECT_TRUE(change.breaking) << change.detail;
        if (change.rule == ChangeRule::operationRemoved) {
            saw_removed = true;
            // Searched for inside the id, which has the method before the path. A path with
            // several methods gives one removal for each.
            EXPECT_NE(change.operation.find(removed), std::string::npos);
        }
        if (change.rule == ChangeRule::requiredInputAdded) {
            saw_required = true;
            EXPECT_EQ(change.field, "query.NewFilter");
            // The parameter went into one operation, so no other may report a required input.
            EXPECT_EQ(change.operation, "GET " + changed_path);
        }
    }
    EXPECT_TRUE(saw_removed);
    EXPECT_TRUE(saw_required);
}

}  // namespace
