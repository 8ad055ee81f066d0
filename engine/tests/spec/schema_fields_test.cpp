/*
 * Reads schemas in three ways and checks each: as a list of documented fields, as a short type
 * label with children, and as an example value. The small helpers at the top run these against one
 * shared document, each with a Visited of its own. Visited goes along on a walk: a test may set
 * its direction or depth limit beforehand, and can read afterwards whether something was cut. The
 * later tests deal with the limits, where nesting, cycles and long chains of references must end
 * with a marker or a small valid value.
 */
#include "morvane/engine/spec/schema_fields.hpp"

#include <gtest/gtest.h>

#include "spec/yaml_doc.hpp"

using namespace morvane::engine::spec;
using morvane::schema::Json;

namespace {

// Shared by the tests and not changed by them. Node refers to itself, Named holds a description
// and nullable to be read through a reference, and a/b needs an escape in a pointer. First and
// Second both declare id with different types, so that a merge has a conflict to settle.
const Json document = yaml_doc(R"(
components:
  schemas:
    Node:
      type: object
      properties:
        child: {$ref: '#/components/schemas/Node'}
    Pet:
      type: object
      required: [name]
      properties:
        name: {type: string, description: the pet's name}
        tag: {type: string}
    Named:
      type: string
      description: from the target
      nullable: true
    a/b: {type: integer}
    list: [{type: string}]
    First:
      type: object
      properties:
        id: {type: integer, example: 1}
        first: {type: string}
    Second:
      type: object
      properties:
        id: {type: string, example: two}
        second: {type: boolean}
)");

// Starts each call with a fresh Visited, since the walk records its state there and one call must
// not affect the next.
std::vector<FieldDoc> fields_of(const Json& schema) {
    Visited visited;
    return fields_from_schema(document, schema, 0, visited);
}

Json example_of(const Json& schema) {
    Visited visited;
    return example_from_schema(document, schema, 0, visited);
}

TypeAndChildren label_of(const Json& schema) {
    Visited visited;
    return type_and_children(document, schema, 0, visited);
}

}  // namespace

TEST(SchemaFields, ReferencesFollowPointerEscapesAndStopAtLists) {
    // In a JSON pointer ~1 stands for a slash, so this names the single key a/b and not a member b
    // of a.
    EXPECT_EQ(resolve_ref(document, "#/components/schemas/a~1b"), yaml_doc("{type: integer}"));
    // The list does have an element 0, but a pointer is not followed into a list. Nor is one that
    // names another document or ends at the root.
    EXPECT_FALSE(resolve_ref(document, "#/components/schemas/list/0"));
    EXPECT_FALSE(resolve_ref(document, "other.yaml#/Pet"));
    EXPECT_FALSE(resolve_ref(document, "#"));
    // A reference that cannot be resolved is labelled by the last part of its pointer, here "0",
    // and its example is null.
    EXPECT_EQ(label_of(yaml_doc("$ref: '#/components/schemas/list/0'")).label, "0");
    EXPECT_TRUE(example_of(yaml_doc("$ref: '#/components/schemas/list/0'")).is_null());
}

TEST(SchemaFields, TypeLabels) {
    struct Case {
        const char* schema;
        const char* label;
    };
    // A reference to an object gives its name as the label, as in "array of Pet", whereas one to a
    // plain string gives "string". A missing target leaves just the name. A format without a type
    // is read as a string, and a null alternative is dropped, so that integer or null is plain
    // "integer" without "one of".
    const Case cases[] = {
        {"{type: string, format: date-time}", "string (date-time)"},
        {"{enum: [active, disabled]}", "enum: active | disabled"},
        {"{enum: [1, 2]}", "enum: 1 | 2"},
        {"{enum: []}", "enum: "},
        {"{type: array, items: {$ref: '#/components/schemas/Pet'}}", "array of Pet"},
        {"{type: array}", "array of object"},
        {"{$ref: '#/components/schemas/Named'}", "string"},
        {"{$ref: '#/components/schemas/Missing'}", "Missing"},
        {"{type: [string, 'null']}", "string"},
        {"{format: uuid}", "string (uuid)"},
        {"{properties: {a: {type: string}}}", "object"},
        {"{oneOf: [{type: integer}, {type: string}]}", "one of: integer | string"},
        {"{anyOf: [{type: integer}, {type: 'null'}]}", "integer"},
        {"{type: widget}", "widget"},
    };
    for (const auto& c : cases) EXPECT_EQ(label_of(yaml_doc(c.schema)).label, c.label) << c.schema;
}

TEST(SchemaFields, ReferencedArrayItemsBringTheirChildren) {
    auto fields = fields_of(yaml_doc("{properties: {pets: {type: array, items: {$ref: '#/components/schemas/Pet'}}}}"));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].schemaType, "array of Pet");
    // The children of an array field are the fields of its items, with no level for the array
    // itself.
    ASSERT_EQ(fields[0].children.size(), 2u);
    EXPECT_EQ(fields[0].children[0].name, "name");
    EXPECT_TRUE(fields[0].children[0].required);
    EXPECT_EQ(fields[0].children[0].description, "the pet's name");
    EXPECT_FALSE(fields[0].children[1].required);
}

TEST(SchemaFields, SelfReferenceStopsAtTheReferenceBeingExpanded) {
    auto fields = fields_of(yaml_doc("$ref: '#/components/schemas/Node'"));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "child");
    // The label still names Node, but the children stay empty because that reference is already
    // being expanded.
    EXPECT_EQ(fields[0].schemaType, "Node");
    EXPECT_TRUE(fields[0].children.empty());
}

TEST(SchemaFields, Nullability) {
    struct Case {
        const char* schema;
        bool nullable;
    };
    // A null type counts as an alternative in oneOf and anyOf but not in allOf, while nullable:
    // true does count inside allOf. For a reference the target is asked.
    const Case cases[] = {
        {"{type: [string, 'null']}", true},
        {"{type: string, nullable: true}", true},
        {"{oneOf: [{type: string}, {type: 'null'}]}", true},
        {"{anyOf: [{type: 'null'}]}", true},
        {"{allOf: [{type: 'null'}]}", false},
        {"{allOf: [{nullable: true}]}", true},
        {"{$ref: '#/components/schemas/Named'}", true},
        {"{type: string}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_nullable(document, yaml_doc(c.schema)), c.nullable) << c.schema;
    // The reference has no description of its own, so the one of the target is used.
    EXPECT_EQ(field_description(document, yaml_doc("{$ref: '#/components/schemas/Named'}")), "from the target");
    // An empty description counts as none.
    EXPECT_FALSE(field_description(document, yaml_doc("{description: ''}")));
}

// Both parts declare id. The field list keeps the integer from First, while the example takes
// "two" from Second but leaves id in its first place.
TEST(SchemaFields, AllOfKeepsTheFirstFieldAndTheLastExampleValue) {
    const Json schema = yaml_doc("allOf: [{$ref: '#/components/schemas/First'}, {$ref: '#/components/schemas/Second'}]");
    auto fields = fields_of(schema);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, "id");
    EXPECT_EQ(fields[0].schemaType, "integer");
    EXPECT_EQ(fields[1].name, "first");
    EXPECT_EQ(fields[2].name, "second");
    EXPECT_EQ(example_of(schema).dump(), R"({"id":"two","first":"","second":false})");
}

TEST(SchemaFields, DepthLimitReadsLevelSixAndKeepsTheDeclaredTypeAtLevelSeven) {
    // An integer under `wraps` objects: each object's properties sit one level deeper.
    auto nest = [](int wraps) {
        Json schema = {{"type", "integer"}};
        // Builds from the inside out: each pass wraps the schema so far in an object with the
        // single property p.
        for (int i = 0; i < wraps; ++i) schema = Json{{"type", "object"}, {"properties", {{"p", schema}}}};
        return schema;
    };
    // Takes the list by value because it walks down by moving the children out. It follows the
    // first field at each level, which is enough as nest() makes only one.
    auto deepest_label = [](std::vector<FieldDoc> fields) {
        while (!fields.at(0).children.empty()) fields = std::move(fields.at(0).children);
        return fields.at(0).schemaType;
    };
    EXPECT_EQ(deepest_label(fields_of(nest(6))), "integer");
    EXPECT_EQ(example_of(nest(6)).dump(), R"({"p":{"p":{"p":{"p":{"p":{"p":0}}}}}})");
    // One level more than above still gives the declared type and a real value, not a marker or
    // null.
    EXPECT_EQ(deepest_label(fields_of(nest(7))), "integer");
    EXPECT_EQ(example_of(nest(7)).dump(), R"({"p":{"p":{"p":{"p":{"p":{"p":{"p":0}}}}}}})");
}

TEST(SchemaFields, Examples) {
    struct Case {
        const char* schema;
        const char* example;
    };
    // An example of null is used only if the schema allows null; otherwise a value is made up,
    // here 0. An enum gives its first entry, an array without items gets one null, and a key
    // beside a $ref is ignored, so the object comes from First.
    const Case cases[] = {
        {"{type: string, format: date-time}", R"("1970-01-01T00:00:00Z")"},
        {"{type: string, format: byte}", R"("")"},
        {"{type: string, format: date}", R"("1970-01-01")"},
        {"{format: uuid}", R"("00000000-0000-0000-0000-000000000000")"},
        {"{type: array}", "[null]"},
        {"{type: array, items: {type: number}}", "[0]"},
        {"{type: object}", "{}"},
        {"{example: null, type: integer, nullable: true}", "null"},
        {"{example: null, type: integer}", "0"},
        {"{default: 5, type: integer}", "5"},
        {"{enum: [b, a]}", R"("b")"},
        {"{anyOf: [{type: boolean}]}", "false"},
        {"{$ref: '#/components/schemas/First', example: ignored}", R"({"id":1,"first":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(example_of(yaml_doc(c.schema)).dump(), c.example) << c.schema;
    // Only the ending is fixed here, so the part before the @ may change without breaking this
    // row.
    EXPECT_TRUE(example_of(yaml_doc("{type: string, format: email}")).get<std::string>().ends_with("@example.com"));
}

TEST(SchemaFields, JsonSchemaResolvesItsOwnDefinitions) {
    // No document is passed: the schema serves as its own root, which is how #/$defs/Point is
    // found.
    auto fields = fields_from_json_schema(yaml_doc(R"(
type: object
properties:
  point: {$ref: '#/$defs/Point'}
$defs:
  Point: {type: object, properties: {x: {type: number}}}
)"));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].schemaType, "Point");
    ASSERT_EQ(fields[0].children.size(), 1u);
    EXPECT_EQ(fields[0].children[0].name, "x");
}

TEST(SchemaFields, ReadsTypeListsAndConstants) {
    struct Case {
        const char* schema;
        const char* label;
        std::size_t children;
        const char* example;
    };
    // With null removed, a list of one type reads like that type alone. With two types left, the
    // label lists both and the example follows the first. A const is labelled as an enum of one
    // entry, and its value goes before an example that differs.
    const Case cases[] = {
        {"{type: [object, 'null'], properties: {id: {type: integer}}}", "object", 1, R"({"id":0})"},
        {"{type: ['null', array], items: {type: boolean}}", "array of boolean", 0, "[false]"},
        {"{type: [integer, 'null']}", "integer", 0, "0"},
        {"{type: [string, integer]}", "one of: string | integer", 0, R"("")"},
        {"{const: fixed, type: string, example: other}", "enum: fixed", 0, R"("fixed")"},
        {"{const: 3}", "enum: 3", 0, "3"},
    };
    for (const auto& c : cases) {
        const Json schema = yaml_doc(c.schema);
        const auto labelled = label_of(schema);
        EXPECT_EQ(labelled.label, c.label) << c.schema;
        EXPECT_EQ(labelled.children.size(), c.children) << c.schema;
        EXPECT_EQ(example_of(schema).dump(), c.example) << c.schema;
    }
    EXPECT_TRUE(is_nullable(document, yaml_doc("{type: [object, 'null']}")));
}

TEST(SchemaFields, EveryKeywordOfASchemaAppliesWithItsCombinators) {
    struct Case {
        const char* schema;
        const char* fields;  // name:label, "!" when required
    };
    // Properties of all alternatives are listed, but an alternative makes a field required only if
    // the others require it too. In the second row both alternatives ask for a and only one for b,
    // so the result is a! and b. In the third each asks for another field, so none is required.
    // The schema's own properties come before those of its combinators, as pet does before name
    // and tag.
    const Case cases[] = {
        {"{required: [name], properties: {name: {type: string}}, allOf: [{required: [sha], properties: {sha: {type: string}}}]}",
         "name!:string sha!:string"},
        {"{type: object, properties: {a: {type: string}}, oneOf: [{required: [a, b], properties: {b: {type: integer}}}, "
         "{required: [a]}]}",
         "a!:string b:integer"},
        {"{properties: {id: {type: string}, value: {type: string}}, anyOf: [{required: [id]}, {required: [value]}]}",
         "id:string value:string"},
        {"{required: [pet], allOf: [{$ref: '#/components/schemas/Pet'}], properties: {pet: {type: boolean}}}",
         "pet!:boolean name!:string tag:string"},
        {"{anyOf: [{$ref: '#/components/schemas/Pet'}], required: [tag]}", "name!:string tag!:string"},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const FieldDoc& field : fields_of(yaml_doc(c.schema))) {
            // Writes the fields as one line, so that order, required marks and labels are compared
            // together.
            text += (text.empty() ? "" : " ") + field.name + (field.required ? "!" : "") + ":" + field.schemaType;
        }
        EXPECT_EQ(text, c.fields) << c.schema;
    }
    // Apideck's custom fields: properties beside alternatives that only require.
    EXPECT_EQ(label_of(yaml_doc("{type: array, items: {properties: {id: {type: string}}, anyOf: [{required: [id]}, "
                                "{required: [name]}]}}"))
                  .label,
              "array of object");
}

TEST(SchemaFields, DirectionFlagsAreCarriedAndLeaveExamplesOfTheOtherSide) {
    const Json schema = yaml_doc(R"(
type: object
required: [id, secret, name]
properties:
  id: {type: string, readOnly: true}
  secret: {allOf: [{type: string}], writeOnly: true}
  name: {type: string}
)");
    const auto fields = fields_of(schema);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_TRUE(fields[0].readOnly);
    // The secret field has its flag beside an allOf, and the flag must not be lost when the allOf
    // is merged.
    EXPECT_FALSE(fields[0].writeOnly);
    EXPECT_TRUE(fields[1].writeOnly);
    EXPECT_FALSE(fields[2].readOnly || fields[2].writeOnly);
    // Needs a new Visited for each direction, as the direction is part of the state of the walk.
    auto example_for = [&](ExampleFor direction) {
        Visited visited;
        visited.direction = direction;
        return example_from_schema(document, schema, 0, visited).dump();
    };
    // The schema requires id, yet a request leaves it out because it is read-only. A response
    // leaves out the write-only secret in the same way, and Any keeps both.
    EXPECT_EQ(example_for(ExampleFor::Request), R"({"secret":"","name":""})");
    EXPECT_EQ(example_for(ExampleFor::Response), R"({"id":"","name":""})");
    EXPECT_EQ(example_for(ExampleFor::Any), R"({"id":"","secret":"","name":""})");
}

TEST(SchemaFields, ExamplesKeepToBoundsLengthsAndFormats) {
    struct Case {
        const char* schema;
        const char* example;
    };
    // Values start from the plain default and move as little as the limits ask. An exclusive
    // minimum of 3 gives 4, and a minimum of 7 with multiples of 5 gives 10. A text is filled up
    // to its minimum length, or cut to its maximum, so the URI becomes "http". A pattern gives its
    // first alternative and its smallest counts: two capitals, a dash and digits give "AA-0".
    // Unique items must differ, hence 0 and 1. Where no text can be built from a pattern, the
    // example is empty.
    const Case cases[] = {
        {"{type: integer, minimum: 3}", "3"},
        {"{type: integer, minimum: 3, exclusiveMinimum: true}", "4"},
        {"{type: number, exclusiveMinimum: 0}", "1"},
        {"{type: integer, maximum: -2}", "-2"},
        {"{type: number, minimum: 0.5}", "0.5"},
        {"{type: string, minLength: 3}", R"("xxx")"},
        {"{type: string, format: uri}", R"("https://example.com/")"},
        {"{type: array, minItems: 2, items: {type: boolean}}", "[false,false]"},
        {"{type: object, properties: {a: {type: string}}, oneOf: [{required: [a]}, {required: [b]}]}", R"({"a":""})"},
        {"{properties: {a: {type: string}}, oneOf: [{properties: {b: {type: integer, minimum: 1}}, required: [b]}]}",
         R"({"a":"","b":1})"},
        {"{type: integer, minimum: 7, multipleOf: 5}", "10"},
        {"{type: string, maxLength: 4, format: uri}", R"("http")"},
        {"{type: string, pattern: '^/v1/charges'}", R"("/v1/charges")"},
        {"{type: string, pattern: '^ssh-(rsa|dss) |^ecdsa-'}", R"("ssh-rsa ")"},
        {"{type: string, pattern: '^[A-Z]{2}-\\d+$'}", R"("AA-0")"},
        {"{type: string, pattern: '^[a-z]+$', minLength: 3}", R"("xxx")"},
        {"{type: string, pattern: '^[0-9]+$', minLength: 3}", R"("000")"},
        {"{type: string, format: date, pattern: '^\\d{4}-'}", R"("1970-01-01")"},
        // Beyond the builder: nested counts that multiply, lookarounds, a pattern RE2 cannot read.
        {"{type: string, pattern: '((a{200}){200}){200}'}", R"("")"},
        {"{type: string, pattern: '^(?=x)y'}", R"("")"},
        {"{type: string, pattern: '(['}", R"("")"},
        {"{type: array, minItems: 2, uniqueItems: true, items: {enum: [a, b]}}", R"(["a","b"])"},
        {"{type: array, minItems: 2, uniqueItems: true, items: {type: integer}}", "[0,1]"},
        // A text narrowed through allOf meets every member at once.
        {"{allOf: [{type: string}, {minLength: 3}]}", R"("xxx")"},
        {"{allOf: [{type: string}, {format: email}]}", R"("user@example.com")"},
        {"{allOf: [{type: string}, {enum: [on, off]}, {enum: [off]}]}", R"("off")"},
        {"{allOf: [{$ref: '#/components/schemas/Named'}, {maxLength: 2, minLength: 2}]}", R"("xx")"},
        // An example the schema refuses is the document's slip: a value is made up instead.
        {"{type: string, example: 42}", R"("")"},
        {"{type: object, required: [id], properties: {id: {type: integer}}, example: {name: x}}", R"({"id":0})"},
        {"{type: object, properties: {tags: {type: array, items: {type: string}}}, example: {tags: [1]}}",
         R"({"tags":[""]})"},
        {"{type: string, enum: [a, b], default: c}", R"("a")"},
    };
    for (const auto& c : cases) EXPECT_EQ(example_of(yaml_doc(c.schema)).dump(), c.example) << c.schema;
}

// Past the depth limit and inside a cycle an example holds what its schema requires, so it still
// satisfies the schema: a required cycle ends where an alternative or null lets it.
TEST(SchemaFields, ExamplesPastTheDepthLimitAndInCyclesHoldWhatIsRequired) {
    // Charge comes back to itself in three ways: through refunds, through parent, and through
    // customer by way of Customer, whose charge may be null.
    const Json cyclic = yaml_doc(R"(
components:
  schemas:
    Charge:
      type: object
      required: [id, customer, refunds]
      properties:
        id: {type: string, pattern: '^ch_'}
        note: {type: string}
        customer: {anyOf: [{type: string, maxLength: 50}, {$ref: '#/components/schemas/Customer'}]}
        refunds: {type: array, items: {$ref: '#/components/schemas/Charge'}}
        parent: {$ref: '#/components/schemas/Charge'}
    Customer:
      type: object
      required: [charge, kind]
      properties:
        kind: {type: string, enum: [person, company]}
        charge: {allOf: [{$ref: '#/components/schemas/Charge'}], nullable: true}
)");
    Visited visited;
    const Json example = example_from_schema(cyclic, yaml_doc("{$ref: '#/components/schemas/Charge'}"), 0, visited);
    // The first level is whole; where Charge comes round again only its required members stand.
    EXPECT_EQ(example["id"], "ch_");
    // The inner Charge leaves out note and parent, which are optional. Its customer takes the
    // string alternative, and its refunds end the cycle with an empty array, which still satisfies
    // the schema.
    EXPECT_EQ(example["refunds"].dump(), R"([{"id":"ch_","customer":"","refunds":[]}])");
    // parent is optional too, but it belongs to the first level, which is written in full.
    EXPECT_EQ(example["parent"].dump(), R"({"id":"ch_","customer":"","refunds":[]})");

    auto nest = [](int depth) {
        std::string schema = "{type: string, enum: [deep]}";
        for (int i = 0; i < depth; ++i) {
            // Each level has a required p that leads down and an optional q that shows whether the
            // level was written in full.
            schema = "{type: object, required: [p], properties: {p: " + schema + ", q: {type: string}}}";
        }
        return yaml_doc(schema);
    };
    Visited deep;
    Json value = example_from_schema(document, nest(9), 0, deep);
    std::string path;
    for (int i = 0; i < 9; ++i) {
        // Notes one character a level: q where the optional member is there, a dash where only the
        // required one is left.
        path += value.contains("q") ? "q" : "-";
        value = value["p"];
    }
    // Nine levels: the first seven are whole, and the last two, past the limit, hold only p.
    EXPECT_EQ(path, "qqqqqqq--");
    // The value at the bottom is required all the way down, so it has to be reached in spite of
    // the limit.
    EXPECT_EQ(value, "deep");
}

namespace {

// Each hop of the chain from the body to its object is a reference, an allOf, a oneOf of one
// member or an anyOf, in turn: none of them is a level of data.
Json chain_to_object(int hops) {
    Json schemas = Json::object();
    Json properties = Json::object();
    for (const char* name : {"action", "expression", "enabled", "logging", "ref", "id"}) {
        properties[name] = {{"type", "string"}};
    }
    properties["nested"] = {{"type", "object"}, {"properties", {{"leaf", {{"type", "boolean"}}}}}};
    schemas["H" + std::to_string(hops)] = {{"type", "object"}, {"properties", properties}};
    // H0 is the entry and the last H holds the object. With 6 hops, H0 is a reference, H1 an
    // allOf, H2 a oneOf, H3 an anyOf, H4 a reference and H5 an allOf, which leads to H6.
    for (int i = hops - 1; i >= 0; --i) {
        const Json next = {{"$ref", "#/components/schemas/H" + std::to_string(i + 1)}};
        switch (i % 4) {
        case 0: schemas["H" + std::to_string(i)] = next; break;
        case 1: schemas["H" + std::to_string(i)] = {{"allOf", Json::array({next})}}; break;
        case 2: schemas["H" + std::to_string(i)] = {{"oneOf", Json::array({next})}}; break;
        // The null alternative has to be dropped for the anyOf to lead on to a single schema.
        default: schemas["H" + std::to_string(i)] = {{"anyOf", Json::array({next, {{"type", "null"}}})}}; break;
        }
    }
    return {{"components", {{"schemas", schemas}}}};
}

// Names each field after its level. A depth of 3 gives f1, which holds f2, which holds f3, a
// string, so depth equals the levels of fields to be seen.
Json nested_objects(int depth) {
    Json schema = {{"type", "string"}};
    for (int i = depth; i > 0; --i) {
        schema = {{"type", "object"}, {"properties", {{"f" + std::to_string(i), schema}}}};
    }
    return schema;
}

// Requires the marker to stand alone, so a list with real fields beside it does not pass.
bool holds_depth_marker(const std::vector<FieldDoc>& fields) {
    return fields.size() == 1 && fields.front().name == cut_marker && fields.front().schemaType == depth_marker_type;
}

}  // namespace

TEST(SchemaFields, DepthCountsNestingOfDataNotReferencesOrCombiners) {
    // The numbers lie on both sides of the small depth limits used elsewhere in these tests, up to
    // 200 hops, and the result must be the same for each.
    for (int hops : {1, 6, 7, 20, 200}) {
        const Json doc = chain_to_object(hops);
        Visited visited;
        const auto fields = fields_from_schema(doc, Json{{"$ref", "#/components/schemas/H0"}}, 0, visited);
        std::vector<std::string> names;
        for (const FieldDoc& field : fields) names.push_back(field.name);
        EXPECT_EQ(names, (std::vector<std::string>{"action", "expression", "enabled", "logging", "ref", "id", "nested"}))
            << hops << " hops";
        ASSERT_EQ(fields.size(), 7u);
        ASSERT_EQ(fields.back().children.size(), 1u) << hops;
        EXPECT_EQ(fields.back().children.front().name, "leaf");
        // The flag stays false too, since nothing was left out.
        EXPECT_FALSE(visited.cut);
    }

    // Nesting of data is what the bound counts; where it cuts, the field holds the marker.
    struct Case {
        int depth;
        unsigned limit;
        bool cut;
    };
    // Depth 4 just fits a limit of 4. Depth 5 shows four fields, and the marker stands under the
    // fourth in place of f5. The last row uses the largest field depth and must not be cut at 100
    // levels.
    for (const Case c : {Case{3, 4, false}, Case{4, 4, false}, Case{5, 4, true}, Case{40, 4, true},
                         Case{100, max_field_depth, false}}) {
        Visited visited;
        visited.depth_limit = c.limit;
        auto fields = fields_from_schema(document, nested_objects(c.depth), 0, visited);
        int seen = 0;
        // Ends at a field without children, where the list is empty, or at the marker, which must
        // not be counted as a level.
        while (fields.size() == 1 && fields.front().name != cut_marker) {
            ++seen;
            fields = std::move(fields.front().children);
        }
        // When cut, the number of visible levels is exactly the limit, neither one less nor one
        // more.
        EXPECT_EQ(seen, c.cut ? int(c.limit) : c.depth) << c.depth;
        EXPECT_EQ(holds_depth_marker(fields), c.cut) << c.depth;
    }

    // Arrays are a level of data; a list of lists keeps its items' fields within the bound.
    Visited visited;
    // The two arrays use up both levels, so the field x of the inner object no longer fits and the
    // marker takes its place.
    visited.depth_limit = 2;
    const Json object = {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
    const Json lists = {{"type", "array"}, {"items", {{"type", "array"}, {"items", object}}}};
    EXPECT_TRUE(holds_depth_marker(fields_from_schema(document, lists, 0, visited)));

    // At the bound a reference to a value is labelled by the value, one to an object by its name.
    Visited shallow;
    // Leaves room for the fields n and p but not for anything below them.
    shallow.depth_limit = 1;
    const auto labelled = fields_from_schema(
        document,
        yaml_doc("{type: object, properties: {n: {$ref: '#/components/schemas/Named'}, p: {$ref: '#/components/schemas/Pet'}}}"),
        0, shallow);
    ASSERT_EQ(labelled.size(), 2u);
    EXPECT_EQ(labelled[0].schemaType, "string");
    // A string has nothing below it to cut, so it must not get a marker, unlike the Pet beside it.
    EXPECT_TRUE(labelled[0].children.empty());
    EXPECT_EQ(labelled[1].schemaType, "Pet");
    EXPECT_TRUE(holds_depth_marker(labelled[1].children));
}

TEST(SchemaFields, CyclesEndByIdentityAndLongChainsOfReferencesWithTheMarker) {
    // A cycle through allOf: the reference being expanded is not followed again.
    const Json cyclic = yaml_doc(R"(
components:
  schemas:
    A: {allOf: [{$ref: '#/components/schemas/B'}]}
    B: {type: object, properties: {a: {$ref: '#/components/schemas/A'}, b: {type: string}}}
)");
    Visited visited;
    const auto fields = fields_from_schema(cyclic, Json{{"$ref", "#/components/schemas/A"}}, 0, visited);
    // Both fields of B appear although A holds nothing but the allOf. The list has to survive the
    // merge.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "a");
    // Empty, without a marker: ending at a cycle is not the same as being cut by a bound.
    EXPECT_TRUE(fields[0].children.empty());

    // Thousands of distinct references, each only pointing at the next: the walk ends with the
    // marker instead of at the end of the stack.
    Json schemas = Json::object();
    constexpr int chain = 5'000;
    for (int i = 0; i < chain; ++i) schemas["R" + std::to_string(i)] = {{"$ref", "#/components/schemas/R" + std::to_string(i + 1)}};
    schemas["R" + std::to_string(chain)] = {{"type", "object"}, {"properties", {{"end", {{"type", "string"}}}}}};
    const Json doc = {{"components", {{"schemas", schemas}}}};
    Visited long_walk;
    // No reference repeats, so the check for cycles cannot end this walk. The object behind the
    // chain is not reached, and the marker says so.
    EXPECT_TRUE(holds_depth_marker(fields_from_schema(doc, Json{{"$ref", "#/components/schemas/R0"}}, 0, long_walk)));
}

// Alternatives that lead back to the schema holding their list, at the same place of the value
// (no member between), directly or through another part's allOf: the example ends and meets the
// alternative that is not the cycle.
TEST(SchemaFields, ExamplesEndAtAlternativesThatLeadBackToTheirOwnSchema) {
    const Json cyclic = yaml_doc(R"(
components:
  schemas:
    Self: {type: object, oneOf: [{$ref: '#/components/schemas/Self'}, {required: [x], properties: {x: {type: integer}}}]}
    Around:
      allOf:
      - {type: object, properties: {v: {type: integer}}}
      - oneOf: [{allOf: [{$ref: '#/components/schemas/Around'}]}, {required: [v]}]
      - oneOf: [{$ref: '#/components/schemas/Back'}, {type: object}]
    Back: {allOf: [{$ref: '#/components/schemas/Around'}, {required: [w]}]}
)");
    // For Self, the first alternative is Self again and must be passed over for the one with x. In
    // Around, the way back is hidden behind an allOf in one list and behind Back in the other.
    for (const char* name : {"Self", "Around"}) {
        Visited visited;
        const Json example = example_from_schema(cyclic, Json{{"$ref", std::string("#/components/schemas/") + name}}, 0, visited);
        EXPECT_TRUE(example.is_object()) << name << ": " << example.dump();
        // Leaving an alternative because it leads back is a choice and not a cut, so the flag must
        // stay false.
        EXPECT_FALSE(visited.cut) << name;
    }

    // A ring of hundreds of parts, each with its own oneOf and a reference to the next, so that
    // every part's merge brings all the lists back: they are met without a level a list.
    constexpr int parts = 400;
    Json schemas = Json::object();
    for (int i = 0; i < parts; ++i) {
        // The remainder makes the last part refer to R0 again, which closes the ring.
        const std::string next = "#/components/schemas/R" + std::to_string((i + 1) % parts);
        Json alternatives = Json::array();
        for (const char* name : {"a", "b"}) {
            alternatives.push_back({{"type", "object"}, {"required", {name}}, {"properties", {{name, {{"type", "string"}}}}}});
        }
        alternatives.push_back({{"$ref", next}});
        schemas["R" + std::to_string(i)] = {{"allOf", {{{"oneOf", alternatives}}, {{"$ref", next}}}}};
    }
    const Json ring = {{"components", {{"schemas", schemas}}}};
    Visited visited;
    // Only the kind of value is checked, since several alternatives would be valid. What matters
    // is that the call returns, without stack depth growing with the number of lists.
    EXPECT_TRUE(example_from_schema(ring, Json{{"$ref", "#/components/schemas/R0"}}, 0, visited).is_object());

    // A chain of thousands of distinct references, each the first alternative of the one before:
    // the example ends in a declared type instead of at the end of the stack.
    constexpr int links = 3'000;
    Json chain = Json::object();
    for (int i = 0; i < links; ++i) {
        // Each link offers the next one first and an integer second, so there is a plain type to
        // fall back on at whatever link the walk stops.
        chain["C" + std::to_string(i)] = {
            {"oneOf", {{{"$ref", "#/components/schemas/C" + std::to_string(i + 1)}}, {{"type", "integer"}}}}};
    }
    chain["C" + std::to_string(links)] = {{"type", "string"}};
    Visited along;
    const Json ended = example_from_schema(Json{{"components", {{"schemas", chain}}}},
                                           Json{{"$ref", "#/components/schemas/C0"}}, 0, along);
    // Either type is right: an integer if the walk stopped on the way, a string if it came to the
    // last link. Null or a marker text in an object would not be.
    EXPECT_TRUE(ended.is_number_integer() || ended.is_string()) << ended.dump();
}
