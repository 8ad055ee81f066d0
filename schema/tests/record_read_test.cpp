/*
 * Reads small records through three readers and checks the exact message of each fault. text_form
 * reads YAML text straight into the record, tree_form goes through a YAML value tree, and
 * json_form reads JSON; an empty message means the record was read. The YAML text reader can name
 * a path and a position, while the tree reader mostly gives the bare fault and sees scalars
 * already typed, so many cases carry two expected messages. Later tests cover the limits on
 * nesting, aliases and documents.
 */
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/schema/declared_response.hpp"
#include "support/fixture_records.hpp"
#include "support/forms.hpp"

using namespace fixture;
using morvane::schema::HttpMethod;
using morvane::schema::Protocol;

namespace {

// Keys are listed as the record declares them. Three or more take "one of", two are joined by
// "or", and one stands alone, which is why records of different sizes are used below.
constexpr const char* transport_keys =
    "one of `maxDecodingMessageBytes`, `maxEncodingMessageBytes`, `sendCompression`, `acceptCompression`";
constexpr const char* compression_variants = "one of `none`, `gzip`, `zstd`";

// The two messages are kept apart because the readers may disagree on whether a text is valid at
// all, not only on the wording.
struct YamlCase {
    std::string what;
    std::string yaml;
    std::string text_message;  // "" reads
    std::string tree_message;
};

// Both checks go on after a failure, so one run shows the result of each reader.
template <class T>
void check_yaml(const YamlCase& c) {
    EXPECT_EQ(text_form<T>(c.yaml), c.text_message) << c.what << " (YAML text)";
    EXPECT_EQ(tree_form<T>(c.yaml), c.tree_message) << c.what << " (value tree)";
}

}  // namespace

TEST(RecordRead, KeysMatchExactlyAndFaultsAreFirstMet) {
    const std::string unknown_lower =
        std::string("unknown field `maxdecodingmessagebytes`, expected ") + transport_keys;
    const YamlCase cases[] = {
        {"a key in another case is unknown; the message lists every key",
         "maxdecodingmessagebytes: 1\n", unknown_lower, unknown_lower},
        {"two keys are listed with 'or'", "name: a\nvars: {}\n",
         "unknown field `vars`, expected `name` or `variables` at line 2 column 1",
         "unknown field `vars`, expected `name` or `variables`"},
        {"one key is listed alone", "other: x\n", "unknown field `other`, expected `only`",
         "unknown field `other`, expected `only`"},
        {"Name is not name", "Name: a\n", "unknown field `Name`, expected `name` or `variables`",
         "unknown field `Name`, expected `name` or `variables`"},
        {"only the first missing key is named", "variables: {}\n", "missing field `name`", "missing field `name`"},
        {"an unknown key wins over a missing one", "variables: {}\nextra: 1\n",
         "unknown field `extra`, expected `name` or `variables` at line 2 column 1",
         "unknown field `extra`, expected `name` or `variables`"},
        {"entries in any order", "variables: {b: 1}\nname: x\n", "", "invalid type: integer `1`, expected a string"},
    };
    // The record is chosen by the index of the case: 0 is read as Transport, 2 as Single and the
    // rest as Env. A case put in before these shifts them to the wrong record.
    check_yaml<Transport>(cases[0]);
    for (size_t i = 1; i < std::size(cases); ++i) {
        if (i == 2) check_yaml<Single>(cases[i]);
        else check_yaml<Env>(cases[i]);
    }
}

TEST(RecordRead, RepeatedKeys) {
    const std::string repeated = "name: a\nmethod: GET\ntransport:\n  sendCompression: ~\n  sendCompression: gzip\n";
    EXPECT_EQ(text_form<Item>(repeated), "transport: duplicate field `sendCompression` at line 4 column 3");
    EXPECT_EQ(tree_form<Item>(repeated), "duplicate entry with key \"sendCompression\" at line 4 column 3");
    // The tree refuses a repeat while it is built, before the record is read; otherwise `a` would
    // be reported as an unknown field.
    EXPECT_EQ(tree_form<Transport>("a: 1\na: 2\n"), "duplicate entry with key \"a\"");
    // Keys are compared by value and not by spelling: ~ and null, true and True, 10 and 0xa are
    // each the same key.
    EXPECT_EQ(tree_form<Transport>("x:\n  ~: 1\n  null: 2\n"), "duplicate entry with null key at line 2 column 3");
    EXPECT_EQ(tree_form<Transport>("x:\n  true: 1\n  True: 2\n"), "duplicate entry with key `true` at line 2 column 3");
    EXPECT_EQ(tree_form<Transport>("x:\n  10: 1\n  0xa: 2\n"), "duplicate entry with key 10 at line 2 column 3");

    // A map's key given twice keeps the later value in YAML text; JSON texts do the same.
    Env env;
    EXPECT_EQ(text_form<Env>("name: a\nvariables:\n  k: 1\n  k: 2\n", &env), "");
    EXPECT_EQ(env.variables.at("k"), "2");
    Transport t;
    // JSON also lets the later value win for a field of a record, which YAML text refuses above.
    EXPECT_EQ(json_form<Transport>(R"({"sendCompression":"gzip","sendCompression":"zstd"})", &t), "");
    EXPECT_EQ(t.sendCompression, Compression::Zstd);
}

TEST(RecordRead, WhatStandsWhereARecordIsRequired) {
    // The text reader tells an element left empty from a written ~: the first is a record without
    // keys, the second a value of the wrong type. In the tree both are null and read as an empty
    // record, so the missing name is the fault. The empty element is placed just after its dash,
    // at column 4.
    const YamlCase cases[] = {
        {"an empty element is a mapping without keys", "name: a\nmethod: GET\nenvs:\n  -\n",
         "envs[0]: missing field `name` at line 4 column 4", "missing field `name`"},
        {"a null element is refused from text, empty from the tree", "name: a\nmethod: GET\nenvs:\n  - ~\n",
         "envs[0]: invalid type: unit value, expected struct Env at line 4 column 5", "missing field `name`"},
        {"a sequence is never a record", "name: a\nmethod: GET\nenvs:\n  - [x]\n",
         "envs[0]: invalid type: sequence, expected struct Env at line 4 column 5",
         "invalid type: sequence, expected struct Env"},
        {"a text is not a record", "name: a\nmethod: GET\nenvs: [abc]\n",
         "envs[0]: invalid type: string \"abc\", expected struct Env at line 3 column 8",
         "invalid type: string \"abc\", expected struct Env"},
        {"a tag on a record is ignored", "name: a\nmethod: GET\nenvs:\n  - !thing {name: x}\n", "", ""},
        {"an optional record given null or nothing", "name: a\nmethod: GET\ntransport: ~\nside:\n", "", ""},
    };
    for (const auto& c : cases) check_yaml<Item>(c);
    // The fault is at the start of the text, so neither a path nor a position is added.
    EXPECT_EQ(text_form<Item>("- a\n"), "invalid type: sequence, expected struct Item");
    EXPECT_EQ(json_form<Env>("null"), "invalid type: null, expected struct Env");
    EXPECT_EQ(json_form<Env>("\"x\""), "invalid type: string \"x\", expected struct Env");
}

TEST(RecordRead, ValuesByKind) {
    const std::string head = "name: a\nmethod: GET\n";
    // The bounds are tried one step outside: 4294967296 is one more than a u32 holds, -2147483649
    // one less than an i32 holds. For -1 the text reader faults the type and the tree reader the
    // value. A written null is refused by the text reader for a list or map with a default, while
    // the tree reader takes it as the default.
    const YamlCase cases[] = {
        {"a bare number is text only in YAML text", "note: 123\n", "",
         "invalid type: integer `123`, expected a string"},
        {"a quoted number is text in both", "note: '123'\n", "", ""},
        {"a key written as true", "true: 1\n", "unknown field `true`, expected one of `name`, `method`, `protocol`, "
         "`tags`, `labels`, `note`, `transport`, `enabled`, `retries`, `weight`, `offset`, `side`, `envs` at line 3 column 1",
         "invalid type: boolean `true`, expected field identifier"},
        {"a mapping as a key", "? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 3 column 3",
         "invalid type: sequence, expected field identifier"},
        {"booleans in three spellings", "enabled: FALSE\n", "", ""},
        {"yes is no boolean", "enabled: yes\n", "enabled: invalid type: string \"yes\", expected a boolean at line 3 column 10",
         "invalid type: string \"yes\", expected a boolean"},
        {"a quoted boolean is text", "enabled: 'true'\n",
         "enabled: invalid type: string \"true\", expected a boolean at line 3 column 10",
         "invalid type: string \"true\", expected a boolean"},
        {"a negative unsigned number", "retries: -1\n", "retries: invalid type: integer `-1`, expected u32 at line 3 column 10",
         "invalid value: integer `-1`, expected u32"},
        {"an unsigned number past its width", "retries: 4294967296\n",
         "retries: invalid value: integer `4294967296`, expected u32 at line 3 column 10",
         "invalid value: integer `4294967296`, expected u32"},
        {"a fraction for an integer", "retries: 1.5\n",
         "retries: invalid type: floating point `1.5`, expected u32 at line 3 column 10",
         "invalid type: floating point `1.5`, expected u32"},
        {"a quoted integer is text", "retries: '5'\n", "retries: invalid type: string \"5\", expected u32 at line 3 column 10",
         "invalid type: string \"5\", expected u32"},
        {"hexadecimal, octal and binary integers", "retries: 0x10\noffset: -0b11\n", "", ""},
        {"a signed number below its width", "offset: -2147483649\n",
         "offset: invalid value: integer `-2147483649`, expected i32 at line 3 column 9",
         "invalid value: integer `-2147483649`, expected i32"},
        {"floating point takes integers", "weight: 2\n", "", ""},
        {"a list with a default given nothing", "tags:\n", "", ""},
        {"a list with a default given null", "tags: ~\n", "tags: invalid type: unit value, expected a sequence at line 3 column 7", ""},
        {"a list element of the wrong kind", "tags: [a, [b]]\n",
         "tags[1]: invalid type: sequence, expected a string at line 3 column 11",
         "invalid type: sequence, expected a string"},
        {"a null-tagged scalar must hold a null", "note: !!null x\n",
         "note: invalid value: string \"x\", expected null at line 3 column 7", ""},
        {"a map value of the wrong kind", "envs:\n  - name: e\n    variables: {k: [1]}\n",
         "envs[0].variables.k: invalid type: sequence, expected a string at line 5 column 20",
         "invalid type: sequence, expected a string"},
        {"a map given null", "envs:\n  - name: e\n    variables: ~\n",
         "envs[0].variables: invalid type: unit value, expected a map at line 5 column 16", ""},
    };
    for (const auto& c : cases) check_yaml<Item>({c.what, head + c.yaml, c.text_message, c.tree_message});

    Item item;
    // The prefixes and the sign are applied: 0x10 is 16 and -0b11 is -3.
    ASSERT_EQ(text_form<Item>(head + "retries: 0x10\noffset: -0b11\n", &item), "");
    EXPECT_EQ(item.retries, 16u);
    EXPECT_EQ(item.offset, -3);
    ASSERT_EQ(tree_form<Item>(head + "note: '123'\nenabled: FALSE\n", &item), "");
    EXPECT_EQ(item.note, "123");
    EXPECT_FALSE(item.enabled);
    // An empty list is present and differs from an absent one, so labels must hold an empty
    // vector, whereas the null leaves note unset.
    ASSERT_EQ(text_form<Item>(head + "note: ~\nlabels: []\n", &item), "");
    EXPECT_FALSE(item.note);
    EXPECT_EQ(item.labels, std::vector<std::string>{});
    // Quoting makes the word a text; only the bare spelling is a null.
    ASSERT_EQ(text_form<Item>(head + "note: 'null'\n", &item), "");
    EXPECT_EQ(item.note, "null");
}

TEST(RecordRead, JsonValues) {
    // JSON keeps the kind in which a number is written: 1.0 is floating point although it is
    // whole. 18446744073709551616 is one past the largest unsigned 64-bit value, so the parser
    // turns it into a double, and the message shows that double. Strings are shown escaped again.
    struct Case { const char* what; const char* json; const char* message; } cases[] = {
        {"a string where text is due", R"({"name":"a","method":"GET","note":5})", "invalid type: integer `5`, expected a string"},
        {"null for text", R"({"name":null,"method":"GET"})", "invalid type: null, expected a string"},
        {"negative unsigned", R"({"name":"a","method":"GET","retries":-1})", "invalid value: integer `-1`, expected u32"},
        {"too wide", R"({"name":"a","method":"GET","retries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"fraction", R"({"name":"a","method":"GET","retries":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {"past 64 bits is floating point", R"({"name":"a","method":"GET","retries":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
        {"a numeric string", R"({"name":"a","method":"GET","retries":"16"})", "invalid type: string \"16\", expected u32"},
        {"null for a list with a default", R"({"name":"a","method":"GET","tags":null})", "invalid type: null, expected a sequence"},
        {"null for a map with a default", R"({"name":"e","variables":null})", "invalid type: null, expected a map"},
        {"a boolean as a number", R"({"name":"a","method":"GET","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {"a text with escapes", R"({"name":"a","method":"GET","enabled":"a\"b\n"})",
         "invalid type: string \"a\\\"b\\n\", expected a boolean"},
    };
    for (const auto& c : cases) {
        // The text itself picks the record: a case containing "variables" anywhere is read as Env,
        // any other as Item.
        std::string got = std::string_view(c.json).find("variables") != std::string_view::npos ? json_form<Env>(c.json)
                                                                                               : json_form<Item>(c.json);
        EXPECT_EQ(got, c.message) << c.what;
    }
    Item item;
    ASSERT_EQ(json_form<Item>(R"({"name":"a","method":"GET","note":null,"labels":[],"weight":2})", &item), "");
    EXPECT_FALSE(item.note);
    EXPECT_EQ(item.labels, std::vector<std::string>{});
    EXPECT_EQ(item.weight, 2.0);
}

TEST(RecordRead, PositionalJsonForm) {
    Transport t;
    // Values fill the fields in the order of their declaration. A null leaves an optional field
    // unset but still takes its place, so "gzip" lands in the third field, sendCompression, and
    // the fourth is left unset.
    ASSERT_EQ(json_form<Transport>(R"([1048576, null, "gzip"])", &t), "");
    EXPECT_EQ(t, (Transport{1048576, std::nullopt, Compression::Gzip, std::nullopt}));
    ASSERT_EQ(json_form<Transport>(R"([null, 5])", &t), "");
    EXPECT_EQ(t, (Transport{std::nullopt, 5, std::nullopt, std::nullopt}));
    ASSERT_EQ(json_form<Transport>("[]", &t), "");
    EXPECT_EQ(t, Transport{});
    // Transport has four fields; a fifth value is refused, not dropped.
    EXPECT_EQ(json_form<Transport>("[1, 2, null, null, 5]"), "invalid length 5, expected fewer elements in array");

    // Both fields are required, so the array may not stop early, unlike the all-optional Transport
    // above.
    EXPECT_EQ(json_form<Credentials>(R"(["user"])"), "invalid length 1, expected struct Credentials with 2 elements");
    EXPECT_EQ(json_form<Credentials>("[]"), "invalid length 0, expected struct Credentials with 2 elements");

    Item item;
    // Four values suffice for a record of thirteen fields, since those after the method have
    // defaults or are optional.
    ASSERT_EQ(json_form<Item>(R"(["a", "POST", "grpc", ["t"]])", &item), "");
    EXPECT_EQ(item.method, HttpMethod::Post);
    EXPECT_EQ(item.protocol, Protocol::Grpc);
    EXPECT_EQ(item.tags, std::vector<std::string>{"t"});
    EXPECT_TRUE(item.enabled);  // defaults fill the rest
    EXPECT_EQ(json_form<Item>(R"(["a"])"), "invalid length 1, expected struct Item with 13 elements");
    // A default stands in for a value that is absent at the end of the array, not for a null in
    // its place.
    EXPECT_EQ(json_form<Item>(R"(["a", "GET", null])"), "invalid type: null, expected string or map");
    // The positional form belongs to JSON alone; YAML refuses a sequence for the same record.
    EXPECT_EQ(text_form<Transport>("[1, 2]\n"), "invalid type: sequence, expected struct Transport");
}

TEST(RecordRead, Enumerations) {
    const std::string method_list = "one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, `DELETE`, `OPTIONS`";
    const std::string head = "name: a\n";
    const std::string unknown_get = "unknown variant `get`, expected " + method_list;
    // YAML names a variant by its text or by a tag on an empty or null value. The tree has already
    // made an integer of the bare 1 and faults its type, where the text reader still sees a text
    // and reports an unknown variant.
    const YamlCase cases[] = {
        {"the wrong case", "method: get\n", "method: " + unknown_get + " at line 2 column 9", unknown_get},
        {"a tag on an empty value names the variant", "method: !POST\n", "", ""},
        {"a tag on a null names the variant", "method: !POST ~\n", "", ""},
        {"a one-key mapping is not a variant", "method: {GET: ~}\n",
         "method: invalid type: map, expected a YAML tag starting with '!' at line 2 column 9",
         "invalid type: map, expected a Value::Tagged enum"},
        {"a tagged value that is not null", "method: !POST body\n",
         "method: invalid value: string \"body\", expected null at line 2 column 9",
         "invalid type: string \"body\", expected unit"},
        {"a number is an unknown text in YAML text", "method: 1\n",
         "method: unknown variant `1`, expected " + method_list + " at line 2 column 9",
         "invalid type: integer `1`, expected a Value::Tagged enum"},
        {"a quoted text with a blank", "method: ' GET'\n",
         "method: unknown variant ` GET`, expected " + method_list + " at line 2 column 9",
         "unknown variant ` GET`, expected " + method_list},
        {"two variants are listed with 'or'", "method: GET\nside: middle\n",
         "side: unknown variant `middle`, expected `left` or `right` at line 3 column 7",
         "unknown variant `middle`, expected `left` or `right`"},
    };
    for (const auto& c : cases) check_yaml<Item>({c.what, head + c.yaml, c.text_message, c.tree_message});

    Item item;
    ASSERT_EQ(text_form<Item>(head + "method: !POST\n", &item), "");
    EXPECT_EQ(item.method, HttpMethod::Post);
    // The tag is only a way of reading: the variant is written back as plain text.
    EXPECT_NE(morvane::schema::write_yaml_text(item)->find("method: POST\n"), std::string::npos);

    // JSON has no tags, so an object with one key and a null value takes their place. Two keys or
    // none are refused before any name is looked at, and in the one-key form the value must be
    // null.
    struct JsonCase { const char* json; const char* message; } json_cases[] = {
        {R"({"name":"a","method":{"GET":null}})", ""},
        {R"({"name":"a","method":{"GET":null,"POST":null}})", "invalid value: map, expected map with a single key"},
        {R"({"name":"a","method":{}})", "invalid value: map, expected map with a single key"},
        {R"({"name":"a","method":{"GET":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"name":"a","method":{"Get":null}})", "unknown variant `Get`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, `DELETE`, `OPTIONS`"},
        {R"({"name":"a","method":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"name":"a","method":"GET "})", "unknown variant `GET `, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, `DELETE`, `OPTIONS`"},
    };
    for (const auto& c : json_cases) EXPECT_EQ(json_form<Item>(c.json), c.message) << c.json;

    Transport t;
    EXPECT_EQ(text_form<Transport>("sendCompression: Gzip\n"),
              std::string("sendCompression: unknown variant `Gzip`, expected ") + compression_variants + " at line 1 column 18");
    // The tag also names a variant when the field is optional.
    ASSERT_EQ(tree_form<Transport>("sendCompression: !gzip\n", &t), "");
    EXPECT_EQ(t.sendCompression, Compression::Gzip);
}

TEST(RecordRead, LocatesFaultsByPathAndPosition) {
    const char* doc =
        "requests:\n"
        "  - name: one\n"
        "    method: GET\n"
        "  - name: two\n"
        "    method: POST\n"
        "  - name: three\n"
        "    method: FETCH\n";
    EXPECT_EQ(text_form<Doc>(doc),
              "requests[2].method: unknown variant `FETCH`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, "
              "`DELETE`, `OPTIONS` at line 7 column 13");
    // A missing field has no place of its own, so the position is the start of the mapping that
    // lacks it.
    EXPECT_EQ(text_form<Doc>("requests:\n  - name: one\n"), "requests[0]: missing field `method` at line 2 column 5");
    EXPECT_EQ(text_form<Doc>("requests: {}\n"), "requests: invalid type: map, expected a sequence at line 1 column 11");
    EXPECT_EQ(text_form<Doc>("extra: 1\n"), "unknown field `extra`, expected `requests`");
    EXPECT_EQ(tree_form<Doc>(doc), "unknown variant `FETCH`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, "
                                   "`DELETE`, `OPTIONS`");
    // Through an alias: the path of the alias, the position of the anchored node.
    EXPECT_EQ(text_form<Doc>("base: &m FETCH\n"), "unknown field `base`, expected `requests`");
    // Anchors live within one text: the &m of the check above is not known here.
    EXPECT_EQ(text_form<Item>("name: a\nmethod: *m\n"), "unknown anchor at line 2 column 9");
    EXPECT_EQ(text_form<Doc>("requests:\n  - name: &n one\n    method: GET\n  - name: two\n    method: *n\n"),
              "requests[1].method: unknown variant `one`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, "
              "`DELETE`, `OPTIONS` at line 2 column 11");
}

namespace {

// `count` copies of `item` in a flow sequence.
std::string flow_list(std::string_view item, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += fmt::format("{}{}", i ? ", " : "", item);
    return out + "]";
}

}  // namespace

TEST(RecordRead, AliasExpansionIsBoundedByWhatItBuilds) {
    const std::string wide = flow_list("x", 1000);
    auto lines = [](std::string_view line, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += line;
        return out;
    };
    struct Case {
        std::string what;
        std::string yaml;
        std::string message;
    };
    const Case refused[] = {
        {"an anchored list of aliases, itself aliased many times",
         "- &p [&q [x], " + flow_list("*q", 299).substr(1) + "\n" + lines("- *p\n", 300),
         "repetition limit exceeded at line 102 column 3"},
        // Few alias jumps, each standing for a wide list: about ten million nodes from 3 KB.
        {"aliases of a wide anchored list",
         "a: &a " + wide + "\nb: &b " + flow_list("*a", 100) + "\nc: " + flow_list("*b", 100) + "\n",
         "repetition limit exceeded at line 3 column 5"},
        // Few nodes, but each alias copies 200 KB: the ninth takes the copies past eight times the text.
        {"aliases of a large anchored scalar", "- &s " + std::string(200'000, 'x') + "\n" + lines("- *s\n", 100),
         "repetition limit exceeded at line 10 column 3"},
        {"a small document's aliases past the floor",
         "- &s " + std::string(20'000, 'x') + "\n" + lines("- *s\n", 60),
         "repetition limit exceeded at line 54 column 3"},
    };
    // None of these texts is an Env: each would fail on its type or keys. That the limit is
    // reported instead shows that it is enforced before the record is read.
    for (const Case& c : refused) {
        EXPECT_EQ(text_form<Env>(c.yaml), c.message) << c.what << " (YAML text)";
        EXPECT_EQ(tree_form<Env>(c.yaml), c.message) << c.what << " (value tree)";
    }

    // The anchored row and its 99 aliases make 100 rows of 1,000 texts, just as many as b holds in
    // the refused case above.
    const std::string within = "- &a " + wide + "\n" + lines("- *a\n", 99);
    std::vector<std::vector<std::string>> read;
    ASSERT_EQ(text_form(within, &read), "");
    EXPECT_EQ(read.size(), 100u);
    ASSERT_EQ(tree_form(within, &read), "");
    // The last row comes from an alias and must be a full copy.
    EXPECT_EQ(read.back().size(), 1000u);

    // A small document may copy its text many times over, up to the floor.
    const std::string copied = "- &s [" + std::string(20'000, 'x') + "]\n" + lines("- *s\n", 50);
    // Fifty copies of 20,000 bytes make a million, which stays under the floor though far beyond
    // eight times this text. With the anchored row itself, 51 rows are read.
    ASSERT_EQ(text_form(copied, &read), "");
    EXPECT_EQ(read.size(), 51u);
}

TEST(RecordRead, JsonNestingIsCappedLikeTheYamlForms) {
    // `fields` of `fields` deep: the response and each field's children add two levels each.
    auto nested = [](int fields) {
        std::string json = R"({"status":"200","fields":)";
        for (int i = 0; i < fields; ++i) json += R"([{"name":"f","children":)";
        json += "[]";
        for (int i = 0; i < fields; ++i) json += "}]";
        return json + "}";
    };
    // The response object is one level, each of the 63 fields adds an array and an object, and the
    // innermost empty array is the last: 1 + 126 + 1 = 128. One more field makes 130.
    EXPECT_EQ(json_form<morvane::schema::DeclaredResponse>(nested(63)), "");  // 128 levels
    EXPECT_EQ(json_form<morvane::schema::DeclaredResponse>(nested(64)), "recursion limit exceeded");
    // Far deeper than the cap, so the reader must stop at the bound and not follow the nesting
    // down.
    EXPECT_EQ(json_form<morvane::schema::DeclaredResponse>(nested(100000)), "recursion limit exceeded");
}

TEST(RecordRead, DocumentLimits) {
    std::string deep;
    // Each opening takes four characters, so the 129th brace stands at column 128 * 4 + 1 = 513,
    // the position both messages give.
    for (int i = 0; i < 129; ++i) deep += "{a: ";
    deep += "1";
    for (int i = 0; i < 129; ++i) deep += "}";
    EXPECT_EQ(text_form<Doc>(deep), "recursion limit exceeded at line 1 column 513");
    EXPECT_EQ(tree_form<Doc>(deep), "recursion limit exceeded at line 1 column 513");

    std::string shallow;
    // Nesting of 127 levels is still read; nothing but the depth is of interest here, so only the
    // parse is checked.
    for (int i = 0; i < 127; ++i) shallow += "[";
    for (int i = 0; i < 127; ++i) shallow += "]";
    EXPECT_TRUE(morvane::schema::parse_yaml_tree(shallow));

    using Nested = std::vector<std::vector<std::vector<std::string>>>;
    Nested few;
    // An alias inside an anchored list is expanded along with it: *q repeats [x], and *p then
    // repeats both, giving two equal rows.
    ASSERT_EQ(text_form<Nested>("- &p [&q [x], *q]\n- *p\n", &few), "");
    EXPECT_EQ(few, (Nested{{{"x"}, {"x"}}, {{"x"}, {"x"}}}));

    // A second document is refused outright rather than ignored, by both readers and in the same
    // words.
    EXPECT_EQ(text_form<Env>("name: a\n---\nname: b\n"),
              "deserializing from YAML containing more than one document is not supported");
    EXPECT_EQ(tree_form<Env>("name: a\n---\nname: b\n"),
              "deserializing from YAML containing more than one document is not supported");
    EXPECT_EQ(text_form<Env>("name: [a\n"), text_form<Env>("name: [a\n"));
    // For a syntax fault only the presence of a position is required, not the wording before it.
    EXPECT_NE(text_form<Env>("name: [a\n").find(" at line "), std::string::npos);
    // An empty text counts as a mapping without keys, so the fault is the first required field and
    // not a wrong type.
    EXPECT_EQ(text_form<Env>(""), "missing field `name`");
}
