/*
 * Covers the records a chain is built from, down to nodes, ports, rules and assertions, and the
 * pipeline records beside them. One large chain is sent through every form and must come back
 * equal; the tables then fix defaults, required keys, number ranges and error texts. A recurring
 * rule is that a set value differs from an absent one, even when it is empty or zero, while plain
 * texts and lists are dropped when empty. The readers judge fields one at a time and leave
 * combinations of them alone.
 */
#include <gtest/gtest.h>

#include "morvane/schema/chain.hpp"
#include "morvane/schema/pipeline.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(ChainRecords, RoundTripInEveryForm) {
    ChainNode node;
    node.id = "n1";
    node.type = ChainNodeKind::Router;
    // Coordinates are floating point, so the whole number 12 is written as 12.0 and must still
    // compare equal.
    node.position = {12, 40.5};
    Request inline_request;
    inline_request.name = "r";
    inline_request.url = "{{base}}/x";
    // collection and name are set but empty, next to an inline request. The reference accepts all
    // three together and has to keep the two empty texts.
    node.request = ChainRequestRef{"", "", inline_request};
    node.extract = {Extraction{"id", ExtractSource::Header, ""}};
    node.utility = UtilityNode{UtilityFn::List, "v", {{"values", "a,b"}}};
    // The empty expr is dropped on writing and comes back as the empty default, unlike the empty
    // script below, which is kept.
    node.rules = {BranchRule{"", "p1", "default"}};
    node.config = {{"count", "3"}};
    node.script = "";
    node.assertions = {Assertion{AssertSource::Cookie, "sid", AssertOp::Exists, std::nullopt}};
    node.fields = {SetField{"a", ""}};
    // The zeros are set values. Writing them as if they were absent would change the ports on the
    // way back.
    node.ports = NodePorts{true, false, {}, {PortMapping{"x", "{{y}}"}}, 0, 0};
    node.onError = NodeErrorPolicy::Continue;
    node.region = ChainRegion::Teardown;
    // -1e300 and 0.1 need enough digits in the output to give back exactly the same double.
    // ChainSettings{} is a block that is present with nothing set, which is not the same as no
    // settings.
    Chain chain{3, "flow", {node, ChainNode{"n2", ChainNodeKind::Delay, {-1e300, 0.1}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
                {ChainEdge{"e", "n1", "n2", ""}}, ChainSettings{}};
    expect_round_trip(chain);
    // Ports equal to the defaults are left out of a written node, so this distinction matters for
    // saving: with both flags on and no mappings, an explicit 0 alone makes the block differ from
    // the default.
    EXPECT_TRUE(NodePorts{}.is_default());
    EXPECT_FALSE((NodePorts{true, true, {}, {}, 0, std::nullopt}.is_default()));
}

// nodes and edges are left out when empty. settings is optional, so an empty mapping is kept and
// written as {}.
TEST(Chain, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<Chain>;
    // The tree keeps the types of scalars apart, so a quoted '3' is a string there and does not
    // pass as a number.
    const auto tree = &rewrite_tree<Chain>;
    const auto json = &rewrite_json<Chain>;
    // formatVersion is an unsigned 32-bit number with 4294967295 as its largest value, so
    // 4294967296 is one too many and -1 lies below the range; both are refused instead of
    // wrapping. timeoutMs must be whole, and 1.5 is not rounded. [3,"c"] is enough as an array
    // because the two required fields come first.
    check_rewrites({
        {"neither required key names formatVersion", json, "{}", "missing field `formatVersion`"},
        {"a version alone names name", json, R"({"formatVersion":3})", "missing field `name`"},
        {"formatVersion -1", json, R"({"formatVersion":-1,"name":"c"})", "invalid value: integer `-1`, expected u32"},
        {"formatVersion 4294967296", json, R"({"formatVersion":4294967296,"name":"c"})",
         "invalid value: integer `4294967296`, expected u32"},
        {"a quoted version", tree, "formatVersion: '3'\nname: c\n", "invalid type: string \"3\", expected u32"},
        {"null nodes read as none", tree, "formatVersion: 3\nname: c\nnodes: ~\nedges: []\n", "formatVersion: 3\nname: c\n"},
        {"null settings is none, empty settings kept", yaml, "formatVersion: 3\nname: c\nsettings: {}\n",
         "formatVersion: 3\nname: c\nsettings: {}\n"},
        {"a fractional timeout", json, R"({"formatVersion":3,"name":"c","settings":{"timeoutMs":1.5}})",
         "invalid type: floating point `1.5`, expected u64"},
        {"Abort is unknown", json, R"({"formatVersion":3,"name":"c","settings":{"onError":"Abort"}})",
         "unknown variant `Abort`, expected `abort` or `continue`"},
        {"positional", json, R"([3,"c"])", R"({"formatVersion":3,"name":"c"})"},
        {"positional: the version alone", json, "[3]", "invalid length 1, expected struct Chain with 5 elements"},
        {"an unknown key", json, R"({"formatVersion":3,"name":"c","graph":{}})",
         "unknown field `graph`, expected one of `formatVersion`, `name`, `nodes`, `edges`, `settings`"},
    });
}

TEST(ChainNode, ReadsAndWritesAsItsRulesSay) {
    // In YAML text an empty `position:` acts as an empty mapping and fails for the missing x,
    // whereas ~ is a null and fails for its type.
    const auto yaml = &rewrite_yaml<ChainNode>;
    // A bare number in config is an integer here and is refused, as config holds texts. Null ports
    // are accepted and read as the default ports.
    const auto tree = &rewrite_tree<ChainNode>;
    const auto json = &rewrite_json<ChainNode>;
    // utility is in the list because the reader accepts it, but only as another name for
    // generator: such a node is written back as generator, so the old spelling does not survive a
    // save.
    const std::string kinds =
        "one of `request`, `input`, `environment`, `math`, `transform`, `generator`, `utility`, `set`, `aggregate`, "
        "`script`, `assert`, `condition`, `router`, `loop`, `merge`, `split`, `delay`";
    // Ports are written as their difference from the defaults: restating inputEnabled: true leaves
    // no ports key, outputEnabled: false is written alone, and a retry of 0 stays because the
    // default is none. A JSON position may be the pair [0,0], read as x and y. ["a","set"] fails
    // at index 2, where position should be. The second input lacks var and is named
    // ports.inputs[1], since indexes start at zero.
    check_rewrites({
        {"the three required keys only", yaml, "id: a\ntype: merge\nposition: {x: 1, y: 2}\n",
         "id: a\ntype: merge\nposition:\n  x: 1.0\n  y: 2.0\n"},
        {"utility reads as generator", json, R"({"id":"a","type":"utility","position":{"x":0,"y":0}})",
         R"({"id":"a","type":"generator","position":{"x":0.0,"y":0.0}})"},
        {"Request is unknown", json, R"({"id":"a","type":"Request","position":{"x":0,"y":0}})",
         "unknown variant `Request`, expected " + kinds},
        {"an empty position names x", yaml, "id: a\ntype: set\nposition:\n", "position: missing field `x` at line 3 column 10"},
        {"position ~ from text", yaml, "id: a\ntype: set\nposition: ~\n",
         "position: invalid type: unit value, expected struct NodePosition at line 3 column 11"},
        {"position null from JSON", json, R"({"id":"a","type":"set","position":null})",
         "invalid type: null, expected struct NodePosition"},
        {"x only names y", json, R"({"id":"a","type":"set","position":{"x":1}})", "missing field `y`"},
        {"ports restating the defaults are left out", yaml,
         "id: a\ntype: set\nposition: {x: 0, y: 0}\nports: {inputEnabled: true, inputs: []}\n",
         "id: a\ntype: set\nposition:\n  x: 0.0\n  y: 0.0\n"},
        {"null ports are the default ports", tree, "id: a\ntype: set\nposition: {x: 0, y: 0}\nports: ~\n",
         "id: a\ntype: set\nposition:\n  x: 0.0\n  y: 0.0\n"},
        {"a flag off is written alone", json,
         R"({"id":"a","type":"set","position":{"x":0,"y":0},"ports":{"outputEnabled":false}})",
         R"({"id":"a","type":"set","position":{"x":0.0,"y":0.0},"ports":{"outputEnabled":false}})"},
        {"a retry of 0 is written", json, R"({"id":"a","type":"set","position":{"x":0,"y":0},"ports":{"retry":0}})",
         R"({"id":"a","type":"set","position":{"x":0.0,"y":0.0},"ports":{"retry":0}})"},
        {"a null flag is refused", json, R"({"id":"a","type":"set","position":[0,0],"ports":{"inputEnabled":null}})",
         "invalid type: null, expected a boolean"},
        {"a retry of 4294967296", json, R"({"id":"a","type":"set","position":[0,0],"ports":{"retry":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {"a bare number in config", tree, "id: a\ntype: loop\nposition: {x: 0, y: 0}\nconfig: {count: 3}\n",
         "invalid type: integer `3`, expected a string"},
        {"config sorted, empty script kept", json,
         R"({"id":"a","type":"loop","position":[0,0],"config":{"var":"v","expr":"e"},"script":""})",
         R"({"id":"a","type":"loop","position":{"x":0.0,"y":0.0},"config":{"expr":"e","var":"v"},"script":""})"},
        {"onerror is unknown", json, R"({"onerror":"abort"})",
         "unknown field `onerror`, expected one of `id`, `type`, `position`, `request`, `extract`, `utility`, "
         "`rules`, `config`, `script`, `assertions`, `fields`, `ports`, `onError`, `region`"},
        {"positional: two elements", json, R"(["a","set"])", "invalid length 2, expected struct ChainNode with 14 elements"},
        {"a failing mapping is placed", yaml,
         "id: a\ntype: set\nposition: {x: 0, y: 0}\nports:\n  inputs:\n  - {var: a, from: b}\n  - {from: b}\n",
         "ports.inputs[1]: missing field `var` at line 7 column 5"},
    });
}

TEST(ChainNodeParts, ReadAndWriteAsTheirRulesSay) {
    // Empty texts are kept in a request reference, whose fields are optional, and dropped for expr
    // and label in a rule, which are plain texts and refuse null. Rewriting can add a key: the
    // inline request gains protocol http, its default. In the set field, `to` is refused by name,
    // before the type of its value matters. Args come out in byte order, so max precedes min.
    check_rewrites({
        {"edge without sourceHandle", &rewrite_json<ChainEdge>, R"({"target":"b","source":"a","id":"e"})",
         R"({"id":"e","source":"a","target":"b"})"},
        {"edge without target", &rewrite_json<ChainEdge>, R"({"id":"e","source":"a"})", "missing field `target`"},
        {"request reference keeps all three in order", &rewrite_json<ChainRequestRef>,
         R"({"inline":{"name":"r","method":"GET","url":"u"},"name":"","collection":""})",
         R"({"collection":"","name":"","inline":{"name":"r","protocol":"http","method":"GET","url":"u"}})"},
        {"an empty request reference", &rewrite_yaml<ChainRequestRef>, "{}\n", "{}\n"},
        {"an unknown key in a request reference", &rewrite_json<ChainRequestRef>, R"({"request":"r"})",
         "unknown field `request`, expected one of `collection`, `name`, `inline`"},
        {"port mapping lacking var", &rewrite_json<PortMapping>, R"({"from":"f"})", "missing field `var`"},
        {"port mapping with to", &rewrite_json<PortMapping>, R"({"var":"v","from":"f","to":"t"})",
         "unknown field `to`, expected `var` or `from`"},
        {"a bare number var in a file", &rewrite_tree<PortMapping>, "var: 5\nfrom: f\n",
         "invalid type: integer `5`, expected a string"},
        {"rule with port alone", &rewrite_json<BranchRule>, R"({"port":"p","expr":"","label":""})", R"({"port":"p"})"},
        {"rule with a null expr", &rewrite_tree<BranchRule>, "expr:\nport: p\n", "invalid type: unit value, expected a string"},
        {"rule with when", &rewrite_json<BranchRule>, R"({"port":"p","when":"x"})",
         "unknown field `when`, expected one of `expr`, `port`, `label`"},
        {"empty utility names fn", &rewrite_json<UtilityNode>, "{}", "missing field `fn`"},
        {"UUID is unknown", &rewrite_json<UtilityNode>, R"({"fn":"UUID","var":"v"})",
         "unknown variant `UUID`, expected one of `uuid`, `randomInt`, `randomString`, `timestamp`, `sequence`, `list`"},
        {"args sorted; null args empty", &rewrite_tree<UtilityNode>, "fn: randomInt\nvar: v\nargs: {min: '1', max: '9'}\n",
         "fn: randomInt\nvar: v\nargs:\n  max: '9'\n  min: '1'\n"},
        {"set field without value", &rewrite_json<SetField>, R"({"var":"v"})", "missing field `value`"},
        {"unknown key in a set field", &rewrite_json<SetField>, R"({"var":"v","value":"","to":1})",
         "unknown field `to`, expected `var` or `value`"},
    });
}

// A schema assertion with neither path nor expected text is accepted, and so is a status
// extraction without a path. Whether the fields make sense together is not decided by reading.
TEST(Assertions, ExtractionsAndPipelinesReadAndWriteAsTheirRulesSay) {
    // cookie serves as a source for assertions, as in the round trip above, but not for
    // extractions, which have their own shorter list. expected is a text even for a status, so a
    // bare 200 fails in the tree. Null steps read as no steps, but a null element reads as an
    // empty step and fails for the missing request. A plain text such as smoke cannot stand for a
    // pipeline.
    check_rewrites({
        {"schema on body with neither text", &rewrite_yaml<Assertion>, "op: schema\nsource: body\n",
         "source: body\nop: schema\n"},
        {"an empty expected is kept", &rewrite_json<Assertion>, R"({"source":"status","op":"eq","expected":""})",
         R"({"source":"status","op":"eq","expected":""})"},
        {"a bare 200 as expected", &rewrite_tree<Assertion>, "source: status\nop: eq\nexpected: 200\n",
         "invalid type: integer `200`, expected a string"},
        {"equals is unknown", &rewrite_json<Assertion>, R"({"source":"status","op":"equals"})",
         "unknown variant `equals`, expected one of `eq`, `ne`, `contains`, `notContains`, `startsWith`, `endsWith`, "
         "`gt`, `gte`, `lt`, `lte`, `between`, `exists`, `isEmpty`, `length`, `in`, `notIn`, `matches`, `schema`, "
         "`same`, `notSame`, `has`, `hasNot`, `is`"},
        {"neither source nor op names source", &rewrite_json<Assertion>, "{}", "missing field `source`"},
        {"status extraction without path", &rewrite_json<Extraction>, R"({"from":"status","var":"code"})",
         R"({"var":"code","from":"status"})"},
        {"cookie is not a source of extractions", &rewrite_json<Extraction>, R"({"var":"v","from":"cookie"})",
         "unknown variant `cookie`, expected one of `body`, `header`, `status`"},
        {"null extract in JSON", &rewrite_json<PipelineStep>, R"({"request":"r","extract":null})",
         "invalid type: null, expected a sequence"},
        {"null steps in a file", &rewrite_tree<Pipeline>, "name: p\nsteps:\n", "name: p\n"},
        {"a step list element that is null", &rewrite_tree<Pipeline>, "name: p\nsteps:\n- \n", "missing field `request`"},
        {"a pipeline given as text", &rewrite_tree<std::vector<Pipeline>>, "- smoke\n",
         "invalid type: string \"smoke\", expected struct Pipeline"},
    });
}
