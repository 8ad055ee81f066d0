/*
 * Checks how credentials written into scripts are moved out of them. move_script_credentials edits
 * the script in place, putting {{name}} where a value stood, stores the value in an ImportSecrets,
 * adds notes and returns the names the script now uses. script_reads_secrets then takes the edited
 * text with those names and writes mrv.secret calls in their place, so it has to run second. The
 * table follows each script through both steps, and the last test covers a value that is already
 * stored and a store that refuses.
 */
#include "morvane/engine/import/secrets.hpp"

#include <gtest/gtest.h>

namespace morvane::engine::import {
namespace {

using schema::TextMap;

// Has the three dotted parts of a JSON Web Token, so a case can show recognition by shape where no
// name gives the value away.
constexpr const char* jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln";

// Each literal of a script is a credential by its name or its shape; the script keeps its own
// text around it, reads a secret where the value stood, and what is not a credential stays.
TEST(ScriptCredentials, EachLiteralIsACredentialByNameOrShape) {
    // A std::string has to start the sum, since jwt is a plain pointer and two pointers cannot be
    // added.
    const std::string token_set = std::string("pm.environment.set(\"token\", \"") + jwt + "\");";
    // A secret is named postman-script plus the lower-cased name the value stood under: apiKey
    // gives postman-script-apikey. A value found by shape with no name beside it is just
    // postman-script. A second, different value under the same name gets a number, so the ternary
    // of s-live and s-test yields postman-script-secret and postman-script-secret-2.
    const struct {
        const char* name;
        std::string script;
        // The placeholder goes inside the quotes and replaces the credential alone: "Bearer
        // abc123" becomes "Bearer {{postman-script-x-custom}}" with abc123 stored. A header
        // written as one line differs, as Authorization: Bearer abc123 stores the scheme word
        // along with the token.
        std::string moved;  // what translation reads
        // A quoted literal that is all placeholder becomes a bare call. One with text around it
        // becomes a sum in parentheses, which keeps it a single operand in the expression it stood
        // in. A template literal takes the call as a ${} substitution, and in a comment the call
        // is plain text.
        std::string hook;   // what the hook's text reads
        TextMap secrets;
    } cases[] = {
        {"a setter's value, by its shape", token_set, "pm.environment.set(\"token\", \"{{postman-script-token}}\");",
         "pm.environment.set(\"token\", mrv.secret(\"postman-script-token\"));", {{"postman-script-token", jwt}}},
        {"a setter's value, by its name", "pm.collectionVariables.set('client_secret', 'hunter2');",
         "pm.collectionVariables.set('client_secret', '{{postman-script-client_secret}}');",
         "pm.collectionVariables.set('client_secret', mrv.secret(\"postman-script-client_secret\"));",
         {{"postman-script-client_secret", "hunter2"}}},
        {"a {key, value} header, its scheme word kept in the text",
         "pm.request.headers.add({key: \"X-Custom\", value: \"Bearer abc123\"});",
         "pm.request.headers.add({key: \"X-Custom\", value: \"Bearer {{postman-script-x-custom}}\"});",
         "pm.request.headers.add({key: \"X-Custom\", value: (\"Bearer \" + mrv.secret(\"postman-script-x-custom\"))});",
         {{"postman-script-x-custom", "abc123"}}},
        {"a {value, key} header named by its key, the key name itself no secret",
         "pm.request.headers.upsert({ value: 'k-1', key: 'X-Api-Key' })",
         "pm.request.headers.upsert({ value: '{{postman-script-x-api-key}}', key: 'X-Api-Key' })",
         "pm.request.headers.upsert({ value: mrv.secret(\"postman-script-x-api-key\"), key: 'X-Api-Key' })",
         {{"postman-script-x-api-key", "k-1"}}},
        {"a variable's value, case-folded", "const apiKey = \"sk_live_0123456789abcdef\";",
         "const apiKey = \"{{postman-script-apikey}}\";", "const apiKey = mrv.secret(\"postman-script-apikey\");",
         {{"postman-script-apikey", "sk_live_0123456789abcdef"}}},
        {"a property assigned by its name", "headers[\"X-Auth-Key\"] = 'v1'; req.password = 'pw'",
         "headers[\"X-Auth-Key\"] = '{{postman-script-x-auth-key}}'; req.password = '{{postman-script-password}}'",
         "headers[\"X-Auth-Key\"] = mrv.secret(\"postman-script-x-auth-key\"); req.password = "
         "mrv.secret(\"postman-script-password\")",
         {{"postman-script-x-auth-key", "v1"}, {"postman-script-password", "pw"}}},
        {"an object member by its name", "const body = {\"username\": \"ann\", \"passphrase\": \"open sesame\"};",
         "const body = {\"username\": \"ann\", \"passphrase\": \"{{postman-script-passphrase}}\"};",
         "const body = {\"username\": \"ann\", \"passphrase\": mrv.secret(\"postman-script-passphrase\")};",
         {{"postman-script-passphrase", "open sesame"}}},
        {"an expectation named by its subject", "pm.expect(pm.response.json().session_id).to.eql(\"s-42\")",
         "pm.expect(pm.response.json().session_id).to.eql(\"{{postman-script-session_id}}\")",
         "pm.expect(pm.response.json().session_id).to.eql(mrv.secret(\"postman-script-session_id\"))",
         {{"postman-script-session_id", "s-42"}}},
        {"an escaped quote: the secret holds what the literal means", "const token = \"ab\\\"c\\u0064\";",
         "const token = \"{{postman-script-token}}\";", "const token = mrv.secret(\"postman-script-token\");",
         {{"postman-script-token", "ab\"cd"}}},
        {"an escape around a credential by its shape stays one", std::string("log(\"a\\\"b ") + jwt + "\")",
         "log(\"a\\\"b {{postman-script}}\")", "log((\"a\\\"b \" + mrv.secret(\"postman-script\")))",
         {{"postman-script", jwt}}},
        {"a brace just before a credential by its shape", std::string("log(\"{") + jwt + "}\")",
         "log(\"{{{postman-script}}}\")", "log((\"{\" + mrv.secret(\"postman-script\") + \"}\"))", {{"postman-script", jwt}}},
        {"a template literal with a substitution, by its shape", std::string("const h = `Bearer ") + jwt + " ${x}`;",
         "const h = `Bearer {{postman-script}} ${x}`;", "const h = `Bearer ${mrv.secret(\"postman-script\")} ${x}`;",
         {{"postman-script", jwt}}},
        {"a template literal by its name", "let secret = `s3cr3t`", "let secret = `{{postman-script-secret}}`",
         "let secret = `${mrv.secret(\"postman-script-secret\")}`", {{"postman-script-secret", "s3cr3t"}}},
        {"a comment, by its shape", std::string("x(); // token was ") + jwt, "x(); // token was {{postman-script}}",
         "x(); // token was mrv.secret(\"postman-script\")", {{"postman-script", jwt}}},
        {"the legacy setter, a header written as a line, an id beside a secret",
         "postman.setEnvironmentVariable(\"otp\", \"123456\"); req.addHeader(\"Authorization: Bearer abc123\"); "
         "const form = {client_id: \"app-1\", client_secret: \"cs-1\"}",
         "postman.setEnvironmentVariable(\"otp\", \"{{postman-script-otp}}\"); req.addHeader(\"Authorization: "
         "{{postman-script-authorization}}\"); const form = {client_id: \"app-1\", client_secret: "
         "\"{{postman-script-client_secret}}\"}",
         "postman.setEnvironmentVariable(\"otp\", mrv.secret(\"postman-script-otp\")); req.addHeader((\"Authorization: "
         "\" + mrv.secret(\"postman-script-authorization\"))); const form = {client_id: \"app-1\", client_secret: "
         "mrv.secret(\"postman-script-client_secret\")}",
         {{"postman-script-otp", "123456"},
          {"postman-script-authorization", "Bearer abc123"},
          {"postman-script-client_secret", "cs-1"}}},
        {"an alternative after || or ??, or a value kept unless set, by the name it is assigned to",
         "const token = pm.environment.get(\"t\") || \"abc-123\"; req.apiKey = opts.apiKey ?? 'k-1'; cfg.otp ||= '42';",
         "const token = pm.environment.get(\"t\") || \"{{postman-script-token}}\"; req.apiKey = opts.apiKey ?? "
         "'{{postman-script-apikey}}'; cfg.otp ||= '{{postman-script-otp}}';",
         "const token = pm.environment.get(\"t\") || mrv.secret(\"postman-script-token\"); req.apiKey = opts.apiKey ?? "
         "mrv.secret(\"postman-script-apikey\"); cfg.otp ||= mrv.secret(\"postman-script-otp\");",
         {{"postman-script-token", "abc-123"}, {"postman-script-apikey", "k-1"}, {"postman-script-otp", "42"}}},
        {"both values of a ternary, by the name it is assigned to, in a setter and an object too",
         "const secret = live ? \"s-live\" : \"s-test\"; pm.environment.set(\"pin\", a ? b : \"0000\"); "
         "const o = {password: f(x) ? 'p1' : 'p2'};",
         "const secret = live ? \"{{postman-script-secret}}\" : \"{{postman-script-secret-2}}\"; "
         "pm.environment.set(\"pin\", a ? b : \"{{postman-script-pin}}\"); const o = {password: f(x) ? "
         "'{{postman-script-password}}' : '{{postman-script-password-2}}'};",
         "const secret = live ? mrv.secret(\"postman-script-secret\") : mrv.secret(\"postman-script-secret-2\"); "
         "pm.environment.set(\"pin\", a ? b : mrv.secret(\"postman-script-pin\")); const o = {password: f(x) ? "
         "mrv.secret(\"postman-script-password\") : mrv.secret(\"postman-script-password-2\")};",
         {{"postman-script-secret", "s-live"},
          {"postman-script-secret-2", "s-test"},
          {"postman-script-pin", "0000"},
          {"postman-script-password", "p1"},
          {"postman-script-password-2", "p2"}}},
        {"a JSON body's member by its name, the rest of the text as it was",
         "pm.sendRequest({url: u, body: {mode: 'raw', raw: '{\"client_secret\":\"s3cr3t\",\"grant_type\":\"client_credentials\"}'}});",
         "pm.sendRequest({url: u, body: {mode: 'raw', raw: "
         "'{\"client_secret\":\"{{postman-script-client_secret}}\",\"grant_type\":\"client_credentials\"}'}});",
         "pm.sendRequest({url: u, body: {mode: 'raw', raw: ('{\"client_secret\":\"' + "
         "mrv.secret(\"postman-script-client_secret\") + '\",\"grant_type\":\"client_credentials\"}')}});",
         {{"postman-script-client_secret", "s3cr3t"}}},
        {"a JSON member escaped in its literal: the secret holds the member's text, so the sum is the same string",
         "const body = \"[{\\\"api_key\\\": \\\"k\\\\\\\"1\\\"}]\";",
         "const body = \"[{\\\"api_key\\\": \\\"{{postman-script-api_key}}\\\"}]\";",
         "const body = (\"[{\\\"api_key\\\": \\\"\" + mrv.secret(\"postman-script-api_key\") + \"\\\"}]\");",
         {{"postman-script-api_key", "k\\\"1"}}},
        {"a form's pairs by their names, a shape among them too",
         std::string("const form = \"grant_type=password&username=ann&password=hunter2&note=") + jwt + "\";",
         "const form = \"grant_type=password&username=ann&password={{postman-script-password}}&note={{postman-script-note}}\";",
         "const form = (\"grant_type=password&username=ann&password=\" + mrv.secret(\"postman-script-password\") + "
         "\"&note=\" + mrv.secret(\"postman-script-note\"));",
         {{"postman-script-password", "hunter2"}, {"postman-script-note", jwt}}},
        {"a URL's query by its names, an encoded value whole, behind a variable's base too",
         "pm.sendRequest(\"https://a.test/cb?code=c-1&client_secret=cs%2B2#top\"); get('{{base}}/t?api_key=k-3')",
         "pm.sendRequest(\"https://a.test/cb?code=c-1&client_secret={{postman-script-client_secret}}#top\"); "
         "get('{{base}}/t?api_key={{postman-script-api_key}}')",
         "pm.sendRequest((\"https://a.test/cb?code=c-1&client_secret=\" + mrv.secret(\"postman-script-client_secret\") + "
         "\"#top\")); get(('{{base}}/t?api_key=' + mrv.secret(\"postman-script-api_key\")))",
         {{"postman-script-client_secret", "cs%2B2"}, {"postman-script-api_key", "k-3"}}},
        {"not credentials: an e-mail, a page, a scheme word alone, a variable, an auth URL, a regex, a part of an "
         "expression",
         "pm.environment.set(\"email\", \"ann@example.com\"); const page = '2'; const auth = \"Bearer\"; "
         "const token = '{{token}}'; const authUrl = 'https://a.test/auth'; const key = /\"sk\"/.test(s); "
         "tests[\"body has access token\"] = \"access_token\" in body; const token = t || \"v\" + s; "
         "log(token || \"none\"); const label = token ? \"yes\" : \"no\"; if (token) x()\ntoken || \"unset\"; "
         "const f = () => token ?? \"none\"; password += c ? \"!\" : \"?\"; return token || \"anon\"; "
         "const q = \"page=2&sort=name\"; const j = '{\"user\":\"ann\",\"token_type\":\"bearer\"}'; "
         "const t = \"password = of the day\"; const r = \"https://a.test/login?next=/x\"",
         "", "", {}},
    };
    // The last row guards against taking too much. A literal after || is moved when it is the
    // whole alternative for a telling name, as in const token = pm.environment.get("t") ||
    // "abc-123", but not in const token = t || "v" + s, where it is one part of a longer value. A
    // telling name that is merely tested or logged, as in token ? "yes" : "no", does not make the
    // literals beside it secrets either.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own store: a value left from an earlier row would change the
        // numbering of names and show up in added().
        ImportSecrets secrets;
        // Works on a copy, because the call below rewrites its argument and the original is still
        // needed for comparison.
        std::string script = c.script;
        std::vector<std::string> notes;
        // The second argument begins each new secret's name, and the third is how the notes refer
        // to the script.
        const std::vector<std::string> used = move_script_credentials(script, "postman", "the test script", secrets, notes);
        // An empty expectation stands for a script that must come through unchanged; the hook
        // column follows the same rule.
        const std::string moved = c.moved.empty() ? c.script : c.moved;
        EXPECT_EQ(script, moved);
        // Passing the used names is what separates moved credentials from the script's own
        // variables: {{base}} in the query case is not among them and stays as text.
        EXPECT_EQ(script_reads_secrets(script, used), c.hook.empty() ? c.script : c.hook);
        EXPECT_EQ(secrets.added(), c.secrets);
        // Holds because no row has one value under two names; the next test shows such a value
        // giving two notes for a single secret.
        EXPECT_EQ(notes.size(), c.secrets.size());
        // A note may name a secret but must not repeat its value. The search is for a plain
        // substring, so a new row's value must not happen to be part of the notes' wording: "test"
        // would be found in "the test script".
        for (const auto& [name, value] : c.secrets)
            for (const std::string& note : notes) EXPECT_EQ(note.find(value), std::string::npos) << note;
    }
}

// The same value in a script and elsewhere in the import is one secret; one the store refuses
// stays as written and says so.
TEST(ScriptCredentials, OneSecretPerValueAndARefusedOneStays) {
    ImportSecrets secrets;
    // Stores the value first, as another part of the import would, under a name that a script
    // would not give it. The name returned is the one to refer to it by.
    EXPECT_EQ(secrets.keep("postman-bearer", "tok-9"), "postman-bearer");
    std::string script =
        "pm.environment.set('Token', 'tok-9'); pm.environment.set('token', 'tok-9'); pm.environment.set('token', 'tok-9');";
    std::vector<std::string> notes;
    // The value is looked up before a name is made, so all three setters end up with
    // postman-bearer, and the returned list holds that name once.
    EXPECT_EQ(move_script_credentials(script, "postman", "the test script", secrets, notes), std::vector<std::string>{"postman-bearer"});
    EXPECT_EQ(script,
              "pm.environment.set('Token', '{{postman-bearer}}'); pm.environment.set('token', '{{postman-bearer}}'); "
              "pm.environment.set('token', '{{postman-bearer}}');");
    // The script has added nothing, since its one value was already there.
    EXPECT_EQ(secrets.added(), (TextMap{{"postman-bearer", "tok-9"}}));
    // Once for each name it stood under.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "the `Token` of the test script was kept as the project secret `postman-bearer`, which the script reads",
                         "the `token` of the test script was kept as the project secret `postman-bearer`, which the script reads"}));

    // The callback stands in for the project's store and refuses each secret; its error text
    // reappears in brackets at the end of the note.
    ImportSecrets refusing({}, [](const std::string&, const std::string&) -> schema::Result<void> {
        return schema::Error("locked");
    });
    std::string kept_out = "const password = 'pw';";
    // The list is used again, and the two earlier notes would break the exact comparison below.
    notes.clear();
    // No name comes back, as the script reads no secret. The literal has to stay, because
    // replacing it after a failed store would lose the value and leave a placeholder with nothing
    // behind it.
    EXPECT_TRUE(move_script_credentials(kept_out, "postman", "the pre-request script", refusing, notes).empty());
    EXPECT_EQ(kept_out, "const password = 'pw';");
    EXPECT_EQ(notes, std::vector<std::string>{"the `password` of the pre-request script stays in the script as written: its "
                                              "secret could not be stored (locked)"});
}

}  // namespace
}  // namespace morvane::engine::import
