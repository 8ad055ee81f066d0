#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <morvane/schema/request.hpp>
#include <morvane/schema/result.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::import {

// The credentials an import takes out of its requests, each kept under a project secret name.
// A name the project already holds keeps its value: a different credential gets the next free
// name, and the same credential reuses it.
class ImportSecrets {
public:
    // The value the project keeps under a secret name, or nothing.
    using Held = std::function<std::optional<std::string>(const std::string& name)>;
    // Stores a new secret of the project; the error says why it could not be kept.
    using Keep = std::function<schema::Result<void>(const std::string& name, const std::string& value)>;

    // Without `keep`, the caller stores what `added` lists once the import is done.
    explicit ImportSecrets(Held held = {}, Keep keep = {}) : held_(std::move(held)), keep_(std::move(keep)) {}

    // `base`, then `base-2`, `base-3`…: the first name free for `value`.
    std::string name_for(const std::string& base, const std::string& value);

    // The name the value is kept under, stored now when there is a keeper; nothing when the store
    // refused it, and then the value must stay where it is. `refusal` says why.
    std::optional<std::string> keep(const std::string& base, const std::string& value);
    const std::string& refusal() const { return refusal_; }

    // The name this import keeps `value` under, if it keeps it.
    std::optional<std::string> name_of(const std::string& value) const;

    // The secrets the caller has still to store: those the project does not hold yet and the keeper
    // has not stored (a name taken with `name_for` is only named).
    schema::TextMap added() const;

private:
    // A name this import took for a value, and the base and number it was made of.
    struct Taken {
        std::string value;
        std::string base;
        int number = 1;
    };
    // Per base, the number past which every name of it is taken, and the values of the project's
    // secrets seen below it: an import of many credentials names each without trying every name
    // before it again.
    struct Base {
        int next = 1;
        std::unordered_map<std::string, std::string> held;  // value -> its first name
    };

    Held held_;
    Keep keep_;
    std::unordered_map<std::string, Taken> added_;
    std::unordered_map<std::string, std::string> names_;  // value -> its name in `added_`
    std::unordered_map<std::string, Base> bases_;
    std::set<std::string> stored_;
    std::string refusal_;
};

// Takes the credentials a request carries as it stands out of it: an Authorization header
// becomes its inline auth, as does a URL's user and password, and every other credential reads a
// secret of its own, listed in the inline auth's `secretRefs`, as {{name}} (an inline auth with no
// `valueRef` when the request has no credential of its own, so {{token}} stays the user's
// variable). What is a credential is `is_credential_name` of a header, query parameter (in the
// map or in the URL as written), form pair, JSON member or multipart field, or
// `credential_spans` of its value wherever it stands; a scheme word alone (`Bearer`) is none. A
// value in a text is replaced where it stands, the rest of the text byte for byte, and the secret
// keeps it as written; the same value under two names is one secret. A value that reads a
// variable ({{NAME}}) stays. `source` starts each secret name ("har", "curl"); a note per moved
// credential goes to `notes`, without the request's name in front.
void move_credentials(schema::Request& request, std::string_view source, ImportSecrets& secrets,
                      std::vector<std::string>& notes);

// Each credential literal of a script (JavaScript) taken out of it by the same rule: a string
// literal named by a credential's name (the variable or property it is assigned to, alone or as
// an alternative after `||`, `??` or in a ternary, the `key` of a `{key, value}` object, the name
// before it in a `(name, value)` call, the subject of an `expect(...)` it is compared with, the
// name of a "Name: value" line) is one whole; one that holds a JSON text or a form (a URL's
// query too) holds the values its members and pairs name, as a request's body does; and any
// literal or comment holds those its shape shows. Each is kept as a secret under
// `source`-script-name and reads `{{secret}}` inside its literal, so what translates of the
// script reads the secret and no note quotes it; `what` ("the test script") names the script in
// the notes. The names used are returned, for `script_reads_secrets`.
std::vector<std::string> move_script_credentials(std::string& script, std::string_view source, std::string_view what,
                                                 ImportSecrets& secrets, std::vector<std::string>& notes);

// The script with each `{{name}}` of `names` that `move_script_credentials` left in it read as
// `mrv.secret("name")`, as a hook reads a secret: a literal that is the secret alone becomes the
// call, a longer one the sum of its parts, a template literal a `${…}` in it.
std::string script_reads_secrets(std::string_view script, const std::vector<std::string>& names);

// A text a note or a request's name may show: each credential in it, by the name of an `a=b`
// pair or by its shape, as "•••".
std::string credentials_masked(std::string_view text);

// A test of the request that expects a credential this import kept reads its secret instead.
void expectations_read_secrets(schema::Request& request, const ImportSecrets& secrets);

}  // namespace morvane::engine::import
