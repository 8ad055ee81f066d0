#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/engine/import/project_files.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/schema/extraction.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop::commands::import {

// The extractions one request's scripts yielded, for the page to wire into a chain.
struct RequestOutputs {
    std::string request;
    std::vector<schema::Extraction> extractions;
};

struct TranslationSummary {
    std::uint64_t scriptedRequests = 0;
    std::uint64_t assertions = 0;
    std::uint64_t extractions = 0;
    std::uint64_t hooks = 0;
};

// The answer of a Postman import; `skipped` holds the notes about what was not carried over.
struct PostmanImport {
    std::vector<schema::Request> requests;
    std::vector<std::string> skipped;
    std::vector<RequestOutputs> outputs;
    TranslationSummary translated;
    // The credentials taken out of the requests, by secret name; `secrets.added()` is what to store.
    engine::import::ImportSecrets secrets;
};

schema::Json to_json(const PostmanImport& result);

// File bodies the collection names are kept only inside the project `files` stands for;
// `held` answers the secrets the project keeps and `keep` stores new ones.
schema::Result<PostmanImport> import_postman(const std::string& path,
                                             const engine::import::ProjectFiles& files = engine::import::ProjectFiles(),
                                             const engine::import::ImportSecrets::Held& held = {},
                                             const engine::import::ImportSecrets::Keep& keep = {});
// The same from the file's text, for callers that hold it already.
schema::Result<PostmanImport> import_postman_text(std::string_view text,
                                                  const engine::import::ProjectFiles& files = engine::import::ProjectFiles(),
                                                  const engine::import::ImportSecrets::Held& held = {},
                                                  const engine::import::ImportSecrets::Keep& keep = {});

struct Converted {
    schema::Request request;
};
struct NoUrl {};
struct Rejected {};
using ConversionOutcome = std::variant<Converted, NoUrl, Rejected>;

// One item's "request" value; `inherited` is the nearest enclosing auth object, or null.
ConversionOutcome convert_request(const schema::Json& value, const std::string& name, const schema::Json* inherited,
                                  PostmanImport& result,
                                  const engine::import::ProjectFiles& files = engine::import::ProjectFiles());

// Postman's own query reading: nothing decoded, a fragment kept when no "?" precedes it.
std::pair<std::string, schema::TextMap> split_query(std::string_view url);
// Path variables written :name become {{name}}.
std::string templatize_path_vars(std::string_view url);
std::string form_encode(std::string_view text);

// One setting of an auth object, in either layout collection files use.
std::optional<std::string> auth_param(const schema::Json& auth, const char* type, const char* setting);

// Translates the item's scripts into the request's tests, hooks and the import's outputs.
void apply_scripts(const schema::Json& item, schema::Request& request, PostmanImport& result);

}  // namespace morvane::desktop::commands::import
