/*
 * Exercises diff_schemas and diff_fields by comparing hand-built schemas, then by setting their
 * verdicts against outside checkers. Most tests build both sides with the small builders below,
 * run the comparison and check the rule, order, wording or breaking flag of what comes back. The
 * later tests run Node scripts from tests/peers, read their output from a scratch directory and
 * demand the same answer on what breaks; they skip themselves when the packages those scripts need
 * are not installed. No test depends on another having run, since the state they share is
 * constant.
 */
#include "morvane/engine/contract/diff.hpp"

#include <cctype>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/engine/introspect/graphql_schema.hpp"
#include "morvane/engine/spec/resolve_document.hpp"
#include "support/peers.hpp"

using namespace morvane::engine::contract;

namespace {

// Defaults describe an optional, non-null, current field, so a case spells out just the flag it is
// about. The flags are positional: required, nullable, deprecated. For example, field("id",
// "string", false, false, true) differs from field("id", "string") in deprecation alone.
SchemaField field(std::string path, std::string type, bool required = false, bool nullable = false,
                  bool deprecated = false) {
    return SchemaField{std::move(path), std::move(type), required, nullable, deprecated};
}

// The cut depths are not parameters here: a test that needs them sets inputsCutAt or outputsCutAt
// on the returned value. The members are filled by position, so this line has to follow the
// declaration order of SchemaOperation.
SchemaOperation operation(std::string id, std::vector<SchemaField> inputs = {}, std::vector<SchemaField> outputs = {},
                          std::optional<std::string> shape = "GET", bool deprecated = false) {
    return SchemaOperation{std::move(id), std::nullopt, std::nullopt, std::move(shape), deprecated, false,
                           std::move(inputs), std::move(outputs)};
}

// The kind is openapi, so a test of GraphQL behaviour has to overwrite it on both schemas. The
// default source suits the old side; tests that check the reported source pass another one for the
// new side.
ResolvedSchema schema_of(std::vector<SchemaOperation> operations, std::string source = "before") {
    return ResolvedSchema{SchemaKind::openapi, std::move(source), std::move(operations), {}};
}

// One row per change rule. The name is more than a label: it is also compared with the text form
// of the rule that fired. The field stays empty for rules about a whole operation, which have no
// path to report.
struct RuleCase {
    const char* name;
    std::vector<SchemaOperation> before;
    std::vector<SchemaOperation> after;
    ChangeRule rule;
    ChangeKind kind;
    ChangeTarget target;
    bool breaking;
    std::optional<std::string> field;
    std::string detail;
};

// Expected details and JSON strings below spell this id out literally, so changing it means
// changing them too.
const std::string op = "GET /pets";

// A row's two sides may differ in one respect only, because the test demands exactly one change
// per row. A second difference would bring a second change and fail the row.
std::vector<RuleCase> rule_cases() {
    using R = ChangeRule;
    using K = ChangeKind;
    using T = ChangeTarget;
    // An empty list still yields an operation, present on both sides but without fields. That is
    // what makes in({}) against in({field(...)}) an added input and not an added operation.
    auto in = [](std::vector<SchemaField> fields) { return std::vector{operation(op, std::move(fields))}; };
    auto out = [](std::vector<SchemaField> fields) { return std::vector{operation(op, {}, std::move(fields))}; };
    // The breaking flags of inputs and outputs mirror each other. Becoming required breaks an
    // input but not an output, becoming optional or nullable breaks an output but not an input,
    // and a widened enum breaks an output while a narrowed one does not. Two details are easy to
    // miss: an absent shape is written as "?", and a required output that is added is worded as
    // required yet does not break.
    return {
        {"operationRemoved", {operation(op)}, {}, R::operationRemoved, K::removed, T::operation, true, std::nullopt,
         "GET /pets was removed"},
        {"operationAdded", {}, {operation(op)}, R::operationAdded, K::added, T::operation, false, std::nullopt,
         "GET /pets was added"},
        {"operationDeprecated", {operation(op)}, {operation(op, {}, {}, "GET", true)}, R::operationDeprecated,
         K::changed, T::operation, false, std::nullopt, "GET /pets is now deprecated"},
        {"shapeChanged", {operation(op, {}, {}, std::nullopt)}, {operation(op, {}, {}, "unary")}, R::shapeChanged,
         K::changed, T::operation, true, std::nullopt, "GET /pets changed from ? to unary"},
        {"requiredInputAdded", in({}), in({field("query.limit", "integer", true)}), R::requiredInputAdded, K::added,
         T::input, true, "query.limit", "GET /pets: required input query.limit (integer) was added"},
        {"inputAdded", in({}), in({field("query.limit", "integer")}), R::inputAdded, K::added, T::input, false,
         "query.limit", "GET /pets: input query.limit (integer) was added"},
        {"inputRemoved", in({field("query.limit", "integer")}), in({}), R::inputRemoved, K::removed, T::input, true,
         "query.limit", "GET /pets: input query.limit was removed"},
        {"inputBecameRequired", in({field("q", "string")}), in({field("q", "string", true)}),
         R::inputBecameRequired, K::changed, T::input, true, "q", "GET /pets: q is now required"},
        {"inputBecameOptional", in({field("q", "string", true)}), in({field("q", "string")}),
         R::inputBecameOptional, K::changed, T::input, false, "q", "GET /pets: q is now optional"},
        {"inputBecameNonNullable", in({field("q", "string", false, true)}), in({field("q", "string")}),
         R::inputBecameNonNullable, K::changed, T::input, true, "q", "GET /pets: q is now non-null"},
        {"inputBecameNullable", in({field("q", "string")}), in({field("q", "string", false, true)}),
         R::inputBecameNullable, K::changed, T::input, false, "q", "GET /pets: q is now nullable"},
        {"outputAdded", out({}), out({field("200.id", "string", true)}), R::outputAdded, K::added, T::output, false,
         "200.id", "GET /pets: required output 200.id (string) was added"},
        {"outputRemoved", out({field("200.id", "string")}), out({}), R::outputRemoved, K::removed, T::output, true,
         "200.id", "GET /pets: output 200.id was removed"},
        {"outputBecameOptional", out({field("id", "string", true)}), out({field("id", "string")}),
         R::outputBecameOptional, K::changed, T::output, true, "id", "GET /pets: id is now optional"},
        {"outputBecameRequired", out({field("id", "string")}), out({field("id", "string", true)}),
         R::outputBecameRequired, K::changed, T::output, false, "id", "GET /pets: id is now required"},
        {"outputBecameNullable", out({field("id", "string")}), out({field("id", "string", false, true)}),
         R::outputBecameNullable, K::changed, T::output, true, "id", "GET /pets: id is now nullable"},
        {"outputBecameNonNullable", out({field("id", "string", false, true)}), out({field("id", "string")}),
         R::outputBecameNonNullable, K::changed, T::output, false, "id", "GET /pets: id is now non-null"},
        {"typeChanged", in({field("q", "string")}), in({field("q", "integer")}), R::typeChanged, K::changed,
         T::input, true, "q", "GET /pets: q changed type from string to integer"},
        {"typeNarrowed", out({field("s", "enum: a | b | c")}), out({field("s", "enum: a | c")}), R::typeNarrowed,
         K::changed, T::output, false, "s", "GET /pets: s changed type from enum: a | b | c to enum: a | c"},
        {"typeWidened", out({field("s", "enum: a | b")}), out({field("s", "enum: a | b | c")}), R::typeWidened,
         K::changed, T::output, true, "s", "GET /pets: s changed type from enum: a | b to enum: a | b | c"},
        {"fieldDeprecated", out({field("id", "string")}), out({field("id", "string", false, false, true)}),
         R::fieldDeprecated, K::changed, T::output, false, "id", "GET /pets: id is now deprecated"},
    };
}

// Goes through diff_schemas rather than diff_fields, because the operation rules need whole
// operations to compare. The fatal assertions leave the test at the first row that fails them, and
// the trace names that row.
TEST(SchemaDiff, EachRuleFiresWithItsClassificationAndDetail) {
    const auto cases = rule_cases();
    // Pins the size of the table, so a row that is added or dropped has to be acknowledged here.
    ASSERT_EQ(cases.size(), 21u);
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaDiff diff = diff_schemas(schema_of(c.before), schema_of(c.after, "after"));
        // Fatal because the next line indexes the first change, which an empty list does not have.
        ASSERT_EQ(diff.changes.size(), 1u);
        const SchemaChange& change = diff.changes[0];
        EXPECT_EQ(morvane::schema::to_text(change.rule), c.name);
        EXPECT_EQ(change.rule, c.rule);
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_EQ(change.target, c.target);
        EXPECT_EQ(change.breaking, c.breaking);
        EXPECT_EQ(change.operation, op);
        EXPECT_EQ(change.field, c.field);
        EXPECT_EQ(change.detail, c.detail);
        // The diff is labelled with the source of the new schema, not the old one.
        EXPECT_EQ(diff.source, "after");
    }
}

// The target is part of each row because the same pair of types can break on one side and be
// harmless on the other.
struct EnumCase {
    const char* before;
    const char* after;
    ChangeTarget target;
    std::optional<ChangeRule> rule;  // none: no change at all
    bool breaking;
};

// A set that gains members is widened, one that loses members is narrowed, and one that does both
// is simply changed: from a | b to a | c, b goes and c comes. Plain string counts as holding every
// string enum, even with a format as in "string (email)", so leaving an enum for string widens and
// the reverse narrows. Integer is not treated that way, so 1 | 2 to integer is a changed type and
// breaks an input.
TEST(SchemaDiff, EnumerationTypesCompareAsMemberSets) {
    const EnumCase cases[] = {
        {"enum: a | b", "enum: a | b | c", ChangeTarget::input, ChangeRule::typeWidened, false},
        {"enum: a | b", "enum: a | b | c", ChangeTarget::output, ChangeRule::typeWidened, true},
        {"enum: a | b | c", "enum: a | c", ChangeTarget::input, ChangeRule::typeNarrowed, true},
        {"enum: a | b", "enum: a | c", ChangeTarget::output, ChangeRule::typeChanged, true},
        {"enum: a | b", "string", ChangeTarget::input, ChangeRule::typeWidened, false},
        {"enum: a | b", "string (email)", ChangeTarget::output, ChangeRule::typeWidened, true},
        {"string", "enum: a | b", ChangeTarget::output, ChangeRule::typeNarrowed, false},
        {"string", "enum: a | b", ChangeTarget::input, ChangeRule::typeNarrowed, true},
        {"enum: 1 | 2", "integer", ChangeTarget::input, ChangeRule::typeChanged, true},
        // Same members in another order or spacing: the same type.
        {"enum: a | b", "enum: b | a", ChangeTarget::output, std::nullopt, false},
        {"enum: a|b", "enum:  b |  a | ", ChangeTarget::input, std::nullopt, false},
        // Members are case-sensitive.
        {"enum: a | b", "enum: A | b", ChangeTarget::input, ChangeRule::typeChanged, true},
    };
    for (const EnumCase& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        std::vector<SchemaChange> changes;
        // The vector is created anew for each row, so the counts checked below cannot include a
        // change from an earlier row.
        diff_fields(op, c.target, {field("s", c.before)}, {field("s", c.after)}, changes);
        if (!c.rule) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].rule, *c.rule);
        EXPECT_EQ(changes[0].breaking, c.breaking);
        EXPECT_EQ(changes[0].target, c.target);
    }
}

// The text after the prefix splits into "b", "a", a blank and "a" again: blanks are dropped and
// the set folds the repeat, leaving a and b. A type without the enum prefix gives an empty set
// instead of an error.
TEST(SchemaDiff, EnumMembersAreTrimmedAndMerged) {
    EXPECT_EQ(enum_members("enum:  b | a |  | a "), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(enum_members("string").empty());
}

TEST(SchemaDiff, EqualSchemasGiveNoChanges) {
    auto schema = schema_of({operation(op, {field("q", "string", true)}, {field("200.id", "string")})});
    SchemaDiff diff = diff_schemas(schema, schema);
    EXPECT_TRUE(diff.changes.empty());
    // The changes key is written even when the list is empty, while warnings are left out when
    // there are none. The comparison is on the dumped text, so the order of the keys counts as
    // well.
    EXPECT_EQ(write_json(diff).dump(), R"({"kind":"openapi","source":"before","changes":[]})");
}

// The field differs in four ways at once: string to integer, required to optional, non-null to
// nullable, and newly deprecated. Each difference is reported as its own change, in a fixed order
// that starts with the type and ends with the deprecation.
TEST(SchemaDiff, OneFieldYieldsItsChangesInRuleOrder) {
    std::vector<SchemaChange> changes;
    diff_fields(op, ChangeTarget::output, {field("id", "string", true)},
                {field("id", "integer", false, true, true)}, changes);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].rule, ChangeRule::typeChanged);
    EXPECT_EQ(changes[1].rule, ChangeRule::outputBecameOptional);
    EXPECT_EQ(changes[2].rule, ChangeRule::outputBecameNullable);
    EXPECT_EQ(changes[3].rule, ChangeRule::fieldDeprecated);
}

// The old schema lists b before a, yet the removal of a comes first, so the output follows the ids
// and not the input order or the kind of change. Within b the shape comes before its fields, and
// the input x before the output x. That gives one change for a, three for b and one for c.
TEST(SchemaDiff, ChangesComeByOperationThenFieldInputsFirst) {
    auto before = schema_of({
        operation("b", {field("x", "string")}, {field("x", "string")}, "GET"),
        operation("a"),
    });
    auto after = schema_of({
        operation("b", {field("x", "integer")}, {field("x", "integer")}, "POST"),
        operation("c", {field("ignored", "string", true)}),
    });
    SchemaDiff diff = diff_schemas(before, after);
    ASSERT_EQ(diff.changes.size(), 5u);
    EXPECT_EQ(diff.changes[0].rule, ChangeRule::operationRemoved);
    EXPECT_EQ(diff.changes[0].operation, "a");
    EXPECT_EQ(diff.changes[1].rule, ChangeRule::shapeChanged);
    EXPECT_EQ(diff.changes[2].target, ChangeTarget::input);
    EXPECT_EQ(diff.changes[3].target, ChangeTarget::output);
    // An added operation brings no field changes of its own.
    EXPECT_EQ(diff.changes[4].rule, ChangeRule::operationAdded);
    EXPECT_EQ(diff.changes[4].operation, "c");
}

// Everything set on the copy is either ignored by the comparison or, like the lifted deprecation,
// a difference in the direction that is not reported. The operation starts out deprecated so that
// this direction can be tested.
TEST(SchemaDiff, OnlyShapeDeprecationAndFieldsOfAnOperationCount) {
    SchemaOperation before = operation(op, {}, {}, "GET", true);
    SchemaOperation after = before;
    after.group = "pets";
    after.summary = "now described";
    after.internal = true;
    after.deprecated = false;  // a lifted deprecation is no change
    EXPECT_TRUE(diff_schemas(schema_of({before}), schema_of({after})).changes.empty());
}

// The entries are chosen so that the wording shows which one was used. The last old entry has q as
// integer and the last new one as string, giving integer to string; taking the first entries would
// give the reverse.
TEST(SchemaDiff, RepeatedIdsAndPathsCompareTheirLastEntry) {
    auto before = schema_of({operation(op, {field("q", "string")}), operation(op, {field("q", "integer")})});
    auto after = schema_of({operation(op, {field("q", "integer"), field("q", "string")})});
    SchemaDiff diff = diff_schemas(before, after);
    ASSERT_EQ(diff.changes.size(), 1u);
    EXPECT_EQ(diff.changes[0].detail, "GET /pets: q changed type from integer to string");
}

// An operation change leaves the field key out of its JSON, and a field change writes it just
// before the detail. Both objects are compared as text, which fixes the order of their keys.
TEST(SchemaDiff, ChangesWriteTheirJsonForm) {
    SchemaDiff diff = diff_schemas(schema_of({operation(op)}), schema_of({}, "v2"));
    EXPECT_EQ(write_json(diff).dump(),
              R"({"kind":"openapi","source":"v2","changes":[{"kind":"removed","target":"operation",)"
              R"("rule":"operationRemoved","breaking":true,"operation":"GET /pets","detail":"GET /pets was removed"}]})");
    std::vector<SchemaChange> changes;
    diff_fields(op, ChangeTarget::input, {}, {field("q", "string")}, changes);
    EXPECT_EQ(write_json(changes.at(0)).dump(),
              R"({"kind":"added","target":"input","rule":"inputAdded","breaking":false,"operation":"GET /pets",)"
              R"("field":"q","detail":"GET /pets: input q (string) was added"})");
}

// Either side cut: fields deeper than the shallower cut are neither added nor removed, fields
// within it still are, and changes of fields both sides hold are always compared.
TEST(SchemaDiff, FieldsPastACutAreNeitherAddedNorRemoved) {
    // A cut is the number of path segments a side was read to, and an empty one means the side is
    // complete. The expected paths are in the order in which the changes are reported.
    struct Case {
        const char* name;
        std::optional<std::size_t> before_cut;
        std::optional<std::size_t> after_cut;
        std::vector<std::string> fields;  // the changed paths, in order
    };
    // The two sides differ at two depths. The fields a.b.gone and a.b.new lie three segments down,
    // past a cut at 2, while old and young lie one segment down and stay within it. The field kept
    // is on both sides with another type, so no cut can hide it.
    const std::vector<SchemaField> before{field("a", "A"), field("a.b", "B"), field("a.b.gone", "string"),
                                          field("kept", "string"), field("old", "string")};
    const std::vector<SchemaField> after{field("a", "A"), field("a.b", "B"), field("a.b.new", "string"),
                                         field("kept", "integer"), field("young", "string")};
    // With cuts at 3 and 2 the lower one decides, so paths of three segments are passed over
    // although the old side was read that far. A cut at 0 leaves every path deeper than the cut,
    // so no addition or removal remains and only the retyped field is reported.
    const Case cases[] = {
        {"no cut", std::nullopt, std::nullopt, {"a.b.gone", "a.b.new", "kept", "old", "young"}},
        {"before cut at 2", 2, std::nullopt, {"kept", "old", "young"}},
        {"after cut at 2", std::nullopt, 2, {"kept", "old", "young"}},
        {"the shallower cut holds", 3, 2, {"kept", "old", "young"}},
        {"a cut at 0 keeps changes only", 0, 3, {"kept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaOperation b = operation(op, {}, before);
        b.outputsCutAt = c.before_cut;
        SchemaOperation a = operation(op, {}, after);
        a.outputsCutAt = c.after_cut;
        // The extra operation has no cut and is new, which shows that the warning belongs to the
        // cut operation alone. Its own change has no field, so the loop below leaves it out.
        SchemaDiff diff = diff_schemas(schema_of({b}), schema_of({a, operation("other")}));
        std::vector<std::string> fields;
        for (const SchemaChange& change : diff.changes) {
            if (change.field) fields.push_back(*change.field);
        }
        EXPECT_EQ(fields, c.fields);
        // Said once, for the cut operation only.
        EXPECT_EQ(diff.warnings.size(), c.before_cut || c.after_cut ? 1u : 0u);
    }

    // Inputs and outputs are cut at different depths on the same operation. The result is a single
    // warning that names the shallower depth, 1, rather than one warning per side.
    SchemaOperation cut = operation(op, {field("q", "string")}, before);
    cut.inputsCutAt = 1;
    cut.outputsCutAt = 2;
    SchemaDiff diff = diff_schemas(schema_of({cut}), schema_of({operation(op, {field("q", "string")}, after)}));
    EXPECT_EQ(diff.warnings, (std::vector<std::string>{"GET /pets: a snapshot of it was cut at depth 1, so fields added "
                                                       "or removed deeper than that are not reported."}));
    EXPECT_EQ(write_json(diff)["warnings"], morvane::schema::Json(diff.warnings));

    // A GraphQL field's arguments hang below its output path: either side's output cut holds for
    // them too, a segment deeper, whatever the inputs' own cut says.
    for (const auto& [before_cut, after_cut] : {std::pair<std::optional<std::size_t>, std::optional<std::size_t>>{1, {}},
                                                {{}, 1}}) {
        // With the outputs cut at 1, arguments are comparable down to two segments. The missing
        // a.arg has two and is reported; the missing a.b.arg has three and is not. The cut is
        // tried on the old side and then on the new one, with the same result expected.
        SchemaOperation b = operation("query.users", {field("first", "Int"), field("a.arg", "Int"), field("a.b.arg", "Int")},
                                      {field("a", "A"), field("a.b", "B")}, "query");
        SchemaOperation a = operation("query.users", {field("first", "Int")}, {field("a", "A"), field("a.b", "B")}, "query");
        b.outputsCutAt = before_cut;
        a.outputsCutAt = after_cut;
        ResolvedSchema old_schema = schema_of({b}), new_schema = schema_of({a});
        // The allowance for arguments is a GraphQL matter, and schema_of makes openapi schemas, so
        // both kinds are replaced before comparing.
        old_schema.kind = new_schema.kind = SchemaKind::graphql;
        std::vector<std::string> removed;
        for (const SchemaChange& change : diff_schemas(old_schema, new_schema).changes) removed.push_back(*change.field);
        EXPECT_EQ(removed, (std::vector<std::string>{"a.arg"}));
    }
}

// A snapshot kept before sides carried their cut holds exactly the old bound when it was cut.
TEST(SchemaDiff, AnUnmarkedSideAtTheOldBoundCountsAsCut) {
    // Fills one side with exactly max_side_fields outputs, f0 upwards, and sets no cut depth.
    // Reaching that number is then the only sign that the side may be incomplete.
    std::vector<SchemaField> full;
    for (std::size_t i = 0; i < max_side_fields; ++i) full.push_back(field("f" + std::to_string(i), "string"));
    // Drops f0 and appends extra, so this side holds the bound as well. Neither difference is
    // reported, since a field missing from a side that may be cut proves nothing; a single warning
    // says so instead.
    std::vector<SchemaField> moved(full.begin() + 1, full.end());
    moved.push_back(field("extra", "string"));
    SchemaDiff diff = diff_schemas(schema_of({operation(op, {}, full)}), schema_of({operation(op, {}, moved)}));
    EXPECT_TRUE(diff.changes.empty());
    EXPECT_EQ(diff.warnings.size(), 1u);

    // One short of the bound, nothing was cut: f0 removed, extra added.
    full.pop_back();
    // The last entry is extra, so end() - 2 is the highest numbered field, the same one pop_back
    // took from the other side. Both sides stay alike except for f0 and extra.
    moved.erase(moved.end() - 2);
    EXPECT_EQ(diff_schemas(schema_of({operation(op, {}, full)}), schema_of({operation(op, {}, moved)})).changes.size(),
              2u);
}

}  // namespace

// A named schema counts as an object whatever its name, also as the element of an array, because
// its members are compared through their own paths. Renaming Pet to PetV2 is therefore no change
// in itself, while Pet to string is. Built-in types are not folded like this: dropping int32 from
// an integer is reported.
TEST(SchemaDiff, NamedSchemasCompareByWhatTheyHold) {
    struct Case {
        const char* before;
        const char* after;
        bool changed;
    };
    const Case cases[] = {
        {"Pet", "PetV2", false},
        {"array of Pet", "array of object", false},
        {"object", "Owner", false},
        {"Pet", "string", true},
        {"array of Pet", "array of string", true},
        {"integer (int32)", "integer", true},
    };
    for (const Case& c : cases) {
        std::vector<SchemaChange> changes;
        diff_fields(op, ChangeTarget::output, {field("200.pet", c.before)}, {field("200.pet", c.after)}, changes);
        EXPECT_EQ(!changes.empty(), c.changed) << c.before << " -> " << c.after;
    }
}

// A caller who never sends body.extra is not affected by body.extra.must, although that field is
// marked required. The field body.must has no newly added optional parent to excuse it, so
// existing calls lack it and it is the one breaking change of the three.
TEST(SchemaDiff, RequiredInputsUnderAnAddedOptionalParentAreNotBreaking) {
    std::vector<SchemaChange> changes;
    diff_fields(op, ChangeTarget::input, {field("body.name", "string")},
                {field("body.name", "string"), field("body.extra", "Extra"), field("body.extra.must", "string", true),
                 field("body.must", "string", true)},
                changes);
    ASSERT_EQ(changes.size(), 3u);
    for (const SchemaChange& change : changes) EXPECT_EQ(change.breaking, change.field == "body.must") << *change.field;
}

// Each pair is one change away from a shared base schema; the checker's verdict is the oracle.
TEST(SchemaDiff, GraphqlBreakingChangesAgreeWithAnIndependentChecker) {
    namespace fs = std::filesystem;
    const fs::path peers = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers";
    // Checked before any command is run, so a machine without the Node packages reports a skip and
    // not a failure.
    if (!fs::exists(peers / "node_modules" / "graphql")) GTEST_SKIP() << "the test peers are not installed";
    morvane::engine::testing::ScratchDir dir;
    const std::string out = dir.file("pairs.json");
    ASSERT_TRUE(morvane::engine::testing::run_command("cd '" + peers.string() +
                                                      "' && node graphql-breaking-pairs.mjs > '" + out + "'"));
    const auto pairs = morvane::schema::Json::parse(morvane::engine::testing::read_text(out));
    // Guards against a script that writes few pairs or none, which would let the loop pass without
    // having compared much.
    ASSERT_GE(pairs.size(), 20u);
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair["name"].get<std::string>());
        auto before = morvane::engine::introspect::parse_introspection(pair["before"].dump());
        auto after = morvane::engine::introspect::parse_introspection(pair["after"].dump());
        ASSERT_TRUE(before && after);
        const SchemaDiff diff = diff_schemas(ResolvedSchema::from_graphql(*before, "before"),
                                             ResolvedSchema::from_graphql(*after, "after"));
        std::vector<std::string> breaking;
        for (const SchemaChange& change : diff.changes) {
            if (change.breaking) breaking.push_back(change.detail);
        }
        // What has to agree is whether anything breaks, not how many changes there are or how they
        // are worded, since the two tools describe the same change differently. Both lists are
        // printed on a mismatch.
        EXPECT_EQ(!breaking.empty(), !pair["breaking"].empty())
            << "found: " << fmt::format("{}", fmt::join(breaking, "; ")) << "\nexpected: " << pair["breaking"].dump();
    }
}

// A snapshot kept before whole types were operations compares as before, either way round.
TEST(SchemaDiff, ASnapshotWithoutWholeTypesComparesOnlyItsRoots) {
    namespace introspect = morvane::engine::introspect;
    // The smallest schema in which one removal can be seen twice: the root field user returns
    // User, so the fields of User appear below query.user and again under the operation for the
    // type itself.
    introspect::GraphqlSchema graphql;
    graphql.queryType = "Query";
    introspect::GraphqlType& query = graphql.types.emplace_back();
    query.name = "Query";
    query.fields.push_back({"user", {}, false, {}, {}, introspect::GraphqlTypeRef{"User", "User", false, false}});
    // This emplace_back may move the vector's elements and leave the reference query dangling, so
    // the Query type has to be filled in completely before this point.
    introspect::GraphqlType& user = graphql.types.emplace_back();
    user.name = "User";
    user.fields.push_back({"id", {}, false, {}, {}, introspect::GraphqlTypeRef{"ID", "ID", false, false}});
    user.fields.push_back({"name", {}, false, {}, {}, introspect::GraphqlTypeRef{"String", "String", false, false}});
    const ResolvedSchema whole = ResolvedSchema::from_graphql(graphql, "v1");
    ResolvedSchema kept = whole;
    // Removing the operations for whole types leaves what an older snapshot would hold. The
    // lambda's parameter hides the op constant of this file.
    std::erase_if(kept.operations, [](const SchemaOperation& op) { return whole_type_operation(op.id); });
    // Makes sure that the filter removed something; otherwise the kept and the whole schema would
    // be the same and the cases below would show nothing.
    ASSERT_LT(kept.operations.size(), whole.operations.size());
    // Index 1 is User and its last field is name. This has to come after whole is built, as that
    // schema stands for the state before the removal.
    graphql.types[1].fields.pop_back();
    const ResolvedSchema changed = ResolvedSchema::from_graphql(graphql, "v2");

    ResolvedSchema changed_kept = changed;
    std::erase_if(changed_kept.operations, [](const SchemaOperation& op) { return whole_type_operation(op.id); });

    // The two schemas are held by reference, so they have to be locals that outlive the table, as
    // the four above do.
    struct Case {
        const char* name;
        const ResolvedSchema& before;
        const ResolvedSchema& after;
        std::vector<std::string> details;
    };
    const std::string removed = "query.user: output name was removed";
    // When one side lacks the operations for whole types, they are not compared at all: the
    // removal is reported through the root path alone, and in the last row the extra operations
    // are not reported as added. With both sides complete the same removal appears twice, and
    // "fields User" sorts before "query.user".
    const Case cases[] = {
        {"an old snapshot before a new one", kept, changed, {removed}},
        {"a new snapshot before an old one", whole, changed_kept, {removed}},
        {"both new", whole, changed, {"fields User: output name was removed", removed}},
        {"an old snapshot against the same schema", kept, whole, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> details;
        for (const SchemaChange& change : diff_schemas(c.before, c.after).changes) details.push_back(change.detail);
        EXPECT_EQ(details, c.details);
    }
}

// Changes to types of GitHub's schema below what its roots take and give, where the projection
// from the roots is cut: each is still seen, under the type's own operation, as the checker sees it.
TEST(SchemaDiff, ChangesPastTheCutsOfALargeSchemaAgreeWithAnIndependentChecker) {
    namespace fs = std::filesystem;
    using morvane::schema::Json;
    const fs::path peers = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "graphql")) GTEST_SKIP() << "the test peers are not installed";
    morvane::engine::testing::ScratchDir dir;
    const std::string out = dir.file("pairs.json");
    ASSERT_TRUE(morvane::engine::testing::run_command("cd '" + peers.string() +
                                                      "' && node graphql-github-pairs.mjs > '" + out + "'"));
    const Json generated = Json::parse(morvane::engine::testing::read_text(out));
    auto base = morvane::engine::introspect::parse_introspection(generated["base"].dump());
    ASSERT_TRUE(base) << base.error().display();
    const ResolvedSchema before = ResolvedSchema::from_graphql(*base, "before");
    // The test is about what lies past the cuts, so a base schema that was read in full would make
    // it pass without testing that.
    ASSERT_FALSE(before.warnings.empty()) << "the schema should be cut somewhere";
    ASSERT_GE(generated["pairs"].size(), 50u);
    for (const Json& pair : generated["pairs"]) {
        const std::string name = pair["name"];
        SCOPED_TRACE(name);
        // A pair carries just the one changed type. It is placed in an otherwise empty
        // introspection reply so that the ordinary parser can read it; the roots come from the
        // base schema later.
        Json reply = Json::parse(R"({"data":{"__schema":{"queryType":null,"types":[]}}})");
        reply["data"]["__schema"]["types"].push_back(pair["type"]);
        auto changed = morvane::engine::introspect::parse_introspection(reply.dump());
        ASSERT_TRUE(changed && changed->types.size() == 1u);
        // A fresh copy for each pair keeps one change from carrying over into the next comparison.
        morvane::engine::introspect::GraphqlSchema graphql = *base;
        for (auto& type : graphql.types) {
            // The changed type takes the place of its namesake, so the rest of the schema stays as
            // it was. Had no name matched, the two sides would be equal and a pair that should
            // break would fail below.
            if (type.name == changed->types[0].name) type = changed->types[0];
        }
        const SchemaDiff diff = diff_schemas(before, ResolvedSchema::from_graphql(graphql, "after"));
        const std::string& type_name = changed->types[0].name;
        bool breaking = false, breaking_at_type = false;
        std::vector<std::string> found;
        for (const SchemaChange& change : diff.changes) {
            if (!change.breaking) continue;
            breaking = true;
            found.push_back(change.detail);
            // The space before the name makes it match as a whole word: "fields User" ends with "
            // User", but "fields EnterpriseUser" does not.
            breaking_at_type = breaking_at_type || change.operation.ends_with(" " + type_name);
        }
        EXPECT_EQ(breaking, !pair["breaking"].empty())
            << "found: " << fmt::format("{}", fmt::join(found, "; ")) << "\nexpected: " << pair["breaking"].dump();
        EXPECT_EQ(breaking_at_type, !pair["breaking"].empty());
        // The base schema has warnings about its cuts, yet the diff is expected to have none. The
        // message after the assertion is evaluated only on failure, when front() has an element to
        // return.
        EXPECT_TRUE(diff.warnings.empty()) << diff.warnings.front();
    }
}

// One field of a body or a response changed between two documents. The truth: an input change
// breaks when a value the old schema accepts is refused by the new one, an output change when a
// value the new one may send is refused by the old; an independent validator judges each value.
TEST(SchemaDiff, DescriptionChangesBreakWhenTheValuesTheyAllowShrinkOnTheSideThatSends) {
    namespace fs = std::filesystem;
    using morvane::schema::Json;
    const fs::path peers = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "ajv-formats")) GTEST_SKIP() << "the test peers are not installed";
    // Shared by the validator's schemas and the OpenAPI documents, so a reference means the same
    // to both. PetV2 adds an optional member to Pet, which makes it a change of name that refuses
    // none of the samples Pet accepts.
    const Json components = Json::parse(R"({"schemas":{
        "Pet":{"type":"object","properties":{"name":{"type":"string"}}},
        "PetV2":{"type":"object","properties":{"name":{"type":"string"},"nick":{"type":"string"}}},
        "Version":{"type":"string","enum":["a","b"]}}})");
    // A row has no expected verdict, because the validator works it out from the samples. The two
    // schemas describe just the changed property, and input tells whether it goes in the request
    // body or in the response.
    struct Case {
        const char* name;
        bool input;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"array items gain a kind", true, R"({"type":"array","items":{"type":"string"}})",
         R"({"type":"array","items":{"anyOf":[{"type":"integer"},{"type":"string"}]}})"},
        {"array of enum gains a value", true, R"({"type":"array","items":{"enum":["a","b"]}})",
         R"({"type":"array","items":{"enum":["a","b","c"]}})"},
        {"array of enum loses a value", true, R"({"type":"array","items":{"enum":["a","b","c"]}})",
         R"({"type":"array","items":{"enum":["a","b"]}})"},
        {"input narrowed to an enum", true, R"({"type":"string"})", R"({"enum":["a","b"]})"},
        {"output narrowed to an enum", false, R"({"type":"string"})", R"({"enum":["a","b"]})"},
        {"output array narrowed to an enum", false, R"({"type":"array","items":{"type":"string"}})",
         R"({"type":"array","items":{"enum":["a","b"]}})"},
        {"input gains a kind", true, R"({"type":"string"})", R"({"oneOf":[{"type":"string"},{"type":"integer"}]})"},
        {"output gains a kind", false, R"({"type":"string"})", R"({"oneOf":[{"type":"string"},{"type":"integer"}]})"},
        {"input retyped", true, R"({"type":"string"})", R"({"type":"integer"})"},
        {"reference renamed with more fields", true, R"({"$ref":"#/components/schemas/Pet"})",
         R"({"$ref":"#/components/schemas/PetV2"})"},
        {"output reference renamed with more fields", false, R"({"$ref":"#/components/schemas/Pet"})",
         R"({"$ref":"#/components/schemas/PetV2"})"},
        {"output becomes a named string enum", false, R"({"type":"string"})", R"({"$ref":"#/components/schemas/Version"})"},
        {"input becomes a named string enum", true, R"({"type":"string"})", R"({"$ref":"#/components/schemas/Version"})"},
        {"output narrowed to some of its values", false, R"({"enum":["a","b","c"]})", R"({"enum":["a","c"]})"},
        {"output becomes alternatives of objects", false, R"({"$ref":"#/components/schemas/Pet"})",
         R"({"oneOf":[{"$ref":"#/components/schemas/Pet"},{"$ref":"#/components/schemas/PetV2"}]})"},
        {"output gains an optional parent with a required member", false,
         R"({"type":"object","properties":{"name":{"type":"string"}}})",
         R"({"type":"object","properties":{"name":{"type":"string"},"color":{"type":"object","required":["hex"],)"
         R"("properties":{"hex":{"type":"string"}}}}})"},
        {"output becomes nullable", false, R"({"type":"string"})", R"({"type":"string","nullable":true})"},
    };
    // A row can only be judged breaking if some value here tells its two schemas apart. ["c"] does
    // so for the array of enum that loses c, and null for the output that becomes nullable. A new
    // row may need a new value.
    const Json samples = Json::parse(R"(["x", "a", "c", 1, null, ["a"], ["c"], [1], ["x"], {"name":"n"},
        {"name":"n","nick":"k"}, {"name":"n","color":{"hex":"f"}}])");
    morvane::engine::testing::ScratchDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the validator opens it.
    std::ofstream(dir.file("samples.json")) << samples.dump();
    // Gives one verdict per sample, in the order of the samples. The components are added at the
    // root of the schema because the references in the cases start from there.
    auto accepted = [&](const Json& field_schema) {
        Json schema = field_schema;
        schema["components"] = components;
        std::ofstream(dir.file("schema.json")) << schema.dump();
        // Not an ASSERT, because a fatal assertion cannot be used in a function that returns a
        // value. A run that fails also shows up later, when the number of verdicts is compared
        // with the number of samples.
        EXPECT_TRUE(morvane::engine::testing::run_command("cd '" + peers.string() + "' && node validate-instance.mjs '" +
                                                          dir.file("schema.json") + "' '" + dir.file("samples.json") +
                                                          "' > '" + dir.file("verdicts.txt") + "'"));
        std::vector<bool> verdicts;
        std::istringstream lines(morvane::engine::testing::read_text(dir.file("verdicts.txt")));
        for (std::string line; std::getline(lines, line);) verdicts.push_back(line == "valid");
        return verdicts;
    };
    // The changed field sits `depth` objects down, every other one reached through allOf, as deep
    // as the old bound that counted combiners never read.
    auto wrapped = [](Json schema, int depth) {
        // Depth 1 returns the schema as it is, and each further level puts it under a property
        // called inner. Odd steps also wrap the object in a single allOf. Depth 5 thus makes four
        // objects, of which the first and third from the inside are reached through allOf.
        for (int i = 1; i < depth; ++i) {
            Json object = {{"type", "object"}, {"properties", {{"inner", std::move(schema)}}}};
            schema = i % 2 ? Json{{"allOf", Json::array({std::move(object)})}} : std::move(object);
        }
        return schema;
    };
    // Read by the document lambda through its reference capture, so the loop over depths below
    // changes what that lambda builds without passing anything.
    int depth = 1;
    auto document = [&](const Json& body, const Json& reply) {
        Json object_of = {{"type", "object"}, {"properties", Json::object()}};
        Json request = object_of, response = object_of;
        request["properties"]["tags"] = wrapped(body, depth);
        response["properties"]["tags"] = wrapped(reply, depth);
        Json doc = {{"openapi", "3.1.0"}, {"components", components}, {"paths", Json::object()}};
        doc["paths"]["/things"]["post"] = {
            {"requestBody", {{"content", {{"application/json", {{"schema", request}}}}}}},
            {"responses", {{"200", {{"description", "ok"}, {"content", {{"application/json", {{"schema", response}}}}}}}}}};
        return ResolvedSchema::from_openapi(morvane::engine::spec::resolve_spec_document(doc).value(), "doc");
    };
    // Takes the side of the document that is not under test. It is the same before and after, so a
    // breaking change can come only from the side the case names.
    const Json unchanged = Json::parse(R"({"type":"boolean"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = Json::parse(c.before);
        const Json after = Json::parse(c.after);
        const auto old_accepts = accepted(before);
        const auto new_accepts = accepted(after);
        ASSERT_EQ(old_accepts.size(), samples.size());
        ASSERT_EQ(new_accepts.size(), samples.size());
        bool truth = false;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Take string narrowed to the enum a, b. As an input it breaks, because "x" was
            // accepted and is now refused. As an output it does not, because "a" is the one sample
            // the new schema accepts and the old one accepts it too.
            truth = truth || (c.input ? old_accepts[i] && !new_accepts[i] : new_accepts[i] && !old_accepts[i]);
        }
        // Runs at depths 1, 5 and 9. The verdict of the validator is worked out once, before this
        // loop, because nesting the field deeper does not change which of its values are accepted.
        for (depth = 1; depth <= 9; depth += 4) {
            const SchemaDiff diff = c.input ? diff_schemas(document(before, unchanged), document(after, unchanged))
                                            : diff_schemas(document(unchanged, before), document(unchanged, after));
            std::vector<std::string> breaking;
            for (const SchemaChange& change : diff.changes) {
                if (change.breaking) breaking.push_back(change.detail);
            }
            EXPECT_EQ(!breaking.empty(), truth) << "depth " << depth << ": " << fmt::format("{}", fmt::join(breaking, "; "));
            // Even the deepest nesting has to be read in full: a warning would mean that part of
            // the document was left out of the comparison.
            EXPECT_TRUE(diff.warnings.empty()) << diff.warnings.front();
        }
    }
}

// Two dated versions of Saleor's public schema: every breaking change graphql-js finds is found
// under its type or root field, and every breaking change found is one of those, at any depth of
// the paths from the roots, whichever side was cut shallower.
TEST(SchemaDiff, DatedPublicGraphqlVersionsBreakWhereAnIndependentCheckerSays) {
    namespace fs = std::filesystem;
    using morvane::schema::Json;
    const fs::path source = std::getenv("MORVANE_SOURCE_DIR");
    const fs::path peers = source / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "graphql")) GTEST_SKIP() << "the test peers are not installed";
    const fs::path data = source / ".." / "shared" / "testdata" / "graphql";
    morvane::engine::testing::ScratchDir dir;
    const std::string out = dir.file("pair.json");
    ASSERT_TRUE(morvane::engine::testing::run_command(
        "cd '" + peers.string() + "' && node graphql-dated-pair.mjs '" + (data / "saleor-schema-2024-07.graphql").string() +
        "' '" + (data / "saleor-schema-2026-02.graphql").string() + "' > '" + out + "'"));
    const Json pair = Json::parse(morvane::engine::testing::read_text(out));
    auto before = morvane::engine::introspect::parse_introspection(pair["before"].dump());
    auto after = morvane::engine::introspect::parse_introspection(pair["after"].dump());
    ASSERT_TRUE(before && after);
    const ResolvedSchema old_schema = ResolvedSchema::from_graphql(*before, "2024-07");
    const ResolvedSchema new_schema = ResolvedSchema::from_graphql(*after, "2026-02");
    // What the checker names: "Type.field", "Type.field arg name" or a removed "Type".
    std::set<std::string> expected_places;
    std::set<std::string> expected_names;  // the last name each place gives
    for (const Json& change : pair["breaking"]) {
        std::string text = change["description"];
        std::string place = text.substr(0, text.find(' '));
        // A dot left at the end would make the name taken on the next line empty.
        if (place.ends_with('.')) place.pop_back();
        // For a place without a dot, rfind gives npos and adding 1 wraps to 0, so the bare type
        // name is taken whole.
        std::string name = place.substr(place.rfind('.') + 1);
        if (auto arg = text.find(" arg "); arg != std::string::npos) {
            // The 5 is the length of " arg ". In "Query.users arg first was removed" that text
            // starts at 11, the name at 16 and the next space is at 21, so the length is 21 - 11 -
            // 5 = 5 and the name is "first". The place becomes Query.users.first, the form in
            // which the changes found below are written.
            const std::string arg_name = text.substr(arg + 5, text.find(' ', arg + 5) - arg - 5);
            place += "." + arg_name;
            name = arg_name;
        }
        expected_places.insert(place);
        expected_names.insert(name);
    }
    // The number of distinct places between these two schema files. It has to be updated if either
    // file is replaced.
    ASSERT_EQ(expected_places.size(), 13u);
    {
        const SchemaDiff diff = diff_schemas(old_schema, new_schema);
        std::set<std::string> found_places;
        std::vector<std::string> unexplained;
        for (const SchemaChange& change : diff.changes) {
            if (!change.breaking) continue;
            // "fields Type", "enum Type" ... or "query.field": the place the change stands for.
            const std::string& id = change.operation;
            std::string place;
            // An operation for a whole type has a keyword, a space and the type name as its id, so
            // "fields User" with the field name gives User.name, the way the checker writes it.
            if (whole_type_operation(id) || id.starts_with("enum ") || id.starts_with("type ")) {
                place = id.substr(id.find(' ') + 1);
                if (change.field) place += "." + *change.field;
            } else {
                const std::string root = id.substr(0, id.find('.'));
                // Root operations begin with the lower-case root, which the checker writes as a
                // type name. So "query.users" becomes Query.users, and with the field first it
                // becomes Query.users.first.
                place = std::string(1, char(std::toupper(root[0]))) + root.substr(1) + id.substr(id.find('.'));
                // A field may be present but empty. Appending it would leave a trailing dot, and
                // the place would match nothing.
                if (change.field && !change.field->empty()) place += "." + *change.field;
            }
            found_places.insert(place);
            // The last segment of the field path or, without one, the last part of the id:
            // "orders.id" gives id and "enum Color" gives Color.
            const std::string last = change.field && !change.field->empty()
                                         ? change.field->substr(change.field->rfind('.') + 1)
                                         : id.substr(id.find_last_of(" .") + 1);
            // One breaking change in a type is also found along the paths from the roots that lead
            // to it, where the place is a long path the checker never names. Such a change counts
            // as explained if its last name is one the checker gave.
            if (!expected_places.contains(place) && !expected_names.contains(last)) unexplained.push_back(change.detail);
        }
        // This direction is the stricter one: every place the checker names has to be found
        // exactly, and a matching last name is not enough.
        for (const std::string& place : expected_places) EXPECT_TRUE(found_places.contains(place)) << place;
        EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " unexplained, such as " << unexplained.front();
    }
}
