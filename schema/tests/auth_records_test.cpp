/*
 * Pins how the auth records read and write as YAML text, through a parsed YAML tree, and as JSON.
 * Round trips build records in code and expect them back unchanged; the tables then feed raw input
 * to the reader named in each row. The expected text of a row is either the rewritten record or
 * the whole error message, so key order and wording are fixed here as well.
 */
#include <gtest/gtest.h>

#include "morvane/schema/auth_ref.hpp"
#include "morvane/schema/auth_sender.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(AuthRecords, RoundTripInEveryForm) {
    // The empty sender and org are set and must stay set, while an empty provider is dropped on
    // writing and comes back as the default. YAML strips the leading space of a plain " KEY", so
    // the writer has to quote it.
    expect_round_trip(AuthRef{"", "", "", AuthInject{InjectTarget::Variable, "n", "t"},
                              InlineAuth{InlineAuthScheme::ApiKey, InjectTarget::Cookie, "", "", " KEY", {}}});
    expect_round_trip(AuthRef{});
    expect_round_trip(AuthSender{"id", "", "acme", "", {{"b", "2"}, {"A", "1"}}});
}

// These labels are not the names used in files: the reader takes `header` and refuses `Header`, so
// text from display_name must not go into a record.
TEST(AuthRecords, DisplayNamesOfInjectTargets) {
    EXPECT_EQ(display_name(InjectTarget::Header), "Header");
    EXPECT_EQ(display_name(InjectTarget::Query), "Query");
    EXPECT_EQ(display_name(InjectTarget::Cookie), "Cookie");
    EXPECT_EQ(display_name(InjectTarget::Body), "Body");
    EXPECT_EQ(display_name(InjectTarget::Variable), "Variable");
}

// provider is a plain text, so null is an error and empty is the same as absent. sender is
// optional: null means none, and an empty text is a value that is kept.
TEST(AuthRef, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<AuthRef>;
    // In the tree ~ is already a null, so provider refuses it; the text reader goes by the type of
    // the field and takes it as the text '~'.
    const auto tree = &rewrite_tree<AuthRef>;
    const auto json = &rewrite_json<AuthRef>;
    // An array fills the fields in declaration order and a missing tail stays unset:
    // ["p",null,"o"] sets provider and org. A sixth element is one more than the five fields.
    check_rewrites({
        {"an empty mapping stays empty", yaml, "{}\n", "{}\n"},
        {"an empty provider is left out, an empty sender kept", json, R"({"provider":"","sender":""})",
         R"({"sender":""})"},
        {"an empty org is kept", json, R"({"provider":"p","org":""})", R"({"provider":"p","org":""})"},
        {"every key, in declaration order", json,
         R"({"inline":{"scheme":"bearer","valueRef":"T"},"inject":{},"org":"o","sender":"s","provider":"p"})",
         R"({"provider":"p","sender":"s","org":"o","inject":{"target":"header"},"inline":{"scheme":"bearer","valueRef":"T"}})"},
        {"a null provider is the wrong kind", json, R"({"provider":null})", "invalid type: null, expected a string"},
        {"a null sender is none", json, R"({"provider":"p","sender":null})", R"({"provider":"p"})"},
        {"YAML text provider ~ is a name, sender ~ none", yaml, "provider: ~\nsender: ~\n", "provider: '~'\n"},
        {"the tree refuses provider ~", tree, "provider: ~\n", "invalid type: unit value, expected a string"},
        {"providerName is unknown", json, R"({"providerName":"p"})",
         "unknown field `providerName`, expected one of `provider`, `sender`, `org`, `inject`, `inline`"},
        {"an inline of ~ is none", yaml, "provider: p\ninline: ~\n", "provider: p\n"},
        {"positional", json, R"(["p",null,"o"])", R"({"provider":"p","org":"o"})"},
        {"positional: six elements", json, R"(["p",null,null,null,null,null])",
         "invalid length 6, expected fewer elements in array"},
    });
}

TEST(InlineAuth, ReadsAndWritesAsItsRulesSay) {
    const auto json = &rewrite_json<InlineAuth>;
    const auto yaml = &rewrite_yaml<InlineAuth>;
    // The length in a positional error is the index of the required element not found, not the
    // count given: after "bearer", placement, name and username pass as absent and valueRef fails
    // at index 4. An unknown key is reported ahead of the missing scheme.
    check_rewrites({
        {"valueRef before scheme", json, R"({"valueRef":"T","scheme":"bearer"})", R"({"scheme":"bearer","valueRef":"T"})"},
        {"neither required key names scheme", json, R"({"name":"n"})", "missing field `scheme`"},
        {"scheme alone names valueRef", json, R"({"scheme":"basic"})", "missing field `valueRef`"},
        {"empty optional texts are kept", yaml, "scheme: apiKey\nvalueRef: '  '\nname: ''\nusername: ''\n",
         "scheme: apiKey\nname: ''\nusername: ''\nvalueRef: '  '\n"},
        {"a body placement reads", json, R"({"scheme":"apiKey","placement":"body","valueRef":"K"})",
         R"({"scheme":"apiKey","placement":"body","valueRef":"K"})"},
        {"Bearer is unknown", json, R"({"scheme":"Bearer","valueRef":"T"})",
         "unknown variant `Bearer`, expected one of `bearer`, `basic`, `apiKey`"},
        {"a bad placement lists the targets", json, R"({"scheme":"apiKey","placement":"path","valueRef":"K"})",
         "unknown variant `path`, expected one of `header`, `query`, `cookie`, `body`, `variable`"},
        {"secretRefs after valueRef", yaml, "secretRefs: [c, d]\nscheme: bearer\nvalueRef: T\n",
         "scheme: bearer\nvalueRef: T\nsecretRefs:\n- c\n- d\n"},
        {"empty secretRefs are left out", json, R"({"scheme":"bearer","valueRef":"T","secretRefs":[]})",
         R"({"scheme":"bearer","valueRef":"T"})"},
        {"an unknown key lists six keys", json, R"({"value":"x"})",
         "unknown field `value`, expected one of `scheme`, `placement`, `name`, `username`, `valueRef`, `secretRefs`"},
        {"positional: the scheme alone", json, R"(["bearer"])", "invalid length 4, expected struct InlineAuth with 6 elements"},
    });
}

// target falls back to header when its key is absent, and that default is written out. name and
// template are plain texts that are dropped when empty.
TEST(AuthInject, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<AuthInject>;
    const auto tree = &rewrite_tree<AuthInject>;
    const auto json = &rewrite_json<AuthInject>;
    // A bare `target:` is present, so the default does not apply. The text reader looks up an
    // empty variant name, at column 8 just after the seven characters of the key, while the tree
    // sees a null.
    check_rewrites({
        {"an empty mapping is a header injection", yaml, "{}\n", "target: header\n"},
        {"variable keeps its texts", json, R"({"template":"t","name":"n","target":"variable"})",
         R"({"target":"variable","name":"n","template":"t"})"},
        {"empty texts are left out", json, R"({"target":"query","name":"","template":""})", R"({"target":"query"})"},
        {"a null name is the wrong kind", json, R"({"name":null})", "invalid type: null, expected a string"},
        {"an empty target does not fall back", yaml, "target:\n",
         "target: unknown variant ``, expected one of `header`, `query`, `cookie`, `body`, `variable` at line 1 column 8"},
        {"the tree refuses a null target", tree, "target:\n", "invalid type: unit value, expected a Value::Tagged enum"},
        {"Header is unknown", json, R"({"target":"Header"})",
         "unknown variant `Header`, expected one of `header`, `query`, `cookie`, `body`, `variable`"},
        {"Target is an unknown key", json, R"({"Target":"header"})",
         "unknown field `Target`, expected one of `target`, `name`, `template`"},
        {"YAML text template ~ is a text", yaml, "template: ~\n", "target: header\ntemplate: '~'\n"},
        {"positional: empty", json, "[]", R"({"target":"header"})"},
    });
}

// id is the one required key. label is written even when empty, tenant and vars are dropped when
// empty, and secretRef is dropped only when it is none.
TEST(AuthSender, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<AuthSender>;
    const auto tree = &rewrite_tree<AuthSender>;
    const auto json = &rewrite_json<AuthSender>;
    // Keys of vars are data, so the text reader lets a repeated one overwrite the earlier: 3600,
    // then 60, leaves 60. It is written quoted because the tree would refuse a bare number. Byte
    // order puts B (66) before a (97).
    check_rewrites({
        {"an id alone is written with an empty label", yaml, "id: u1\n", "id: u1\nlabel: ''\n"},
        {"no id, however full", json, R"({"label":"l","tenant":"t","secretRef":"s","vars":{"a":"b"}})",
         "missing field `id`"},
        {"empty tenant and vars are left out; an empty secretRef is kept", json,
         R"({"id":"u","tenant":"","vars":{},"secretRef":""})", R"({"id":"u","label":"","secretRef":""})"},
        {"vars in byte order", json, R"({"id":"u","vars":{"b":"1","a":"2","B":"3"}})",
         R"({"id":"u","label":"","vars":{"B":"3","a":"2","b":"1"}})"},
        {"YAML text takes a plain number in vars; a repeated vars key keeps the last", yaml,
         "id: u\nvars:\n  durationSeconds: 3600\n  durationSeconds: 60\n",
         "id: u\nlabel: ''\nvars:\n  durationSeconds: '60'\n"},
        {"the tree refuses it", tree, "id: u\nvars:\n  durationSeconds: 3600\n",
         "invalid type: integer `3600`, expected a string"},
        {"JSON refuses a number in vars", json, R"({"id":"u","vars":{"d":3600}})",
         "invalid type: integer `3600`, expected a string"},
        {"a null label is the wrong kind", json, R"({"id":"u","label":null})", "invalid type: null, expected a string"},
        {"an unknown key lists five keys", json, R"({"id":"u","name":"n"})",
         "unknown field `name`, expected one of `id`, `label`, `tenant`, `secretRef`, `vars`"},
        {"positional: empty", json, "[]", "invalid length 0, expected struct AuthSender with 5 elements"},
    });
}
