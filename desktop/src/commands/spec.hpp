#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/responder.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class CommandTable;
class Runtime;
}

// API descriptions turned into endpoints for the page.
namespace morvane::desktop::commands::spec {

// The page re-resolves a cached document with it; the answer is the resolved spec's JSON.
schema::Result<WrittenResult> resolve_spec_document(const schema::Json& document);

// A local description placed by the project rule (inside the project, or a file the user picked)
// and where the files it refers to must lie: the project folder when the description is inside
// it, else the folder above the description's own. One the rule refuses is not read at all.
struct ReferenceFolder {
    std::string location;  // what to read
    std::string folder;
    std::string_view name;  // how a refusal calls it
};
schema::Result<ReferenceFolder> reference_folder(const std::string& location,
                                                 const std::optional<std::string>& workspace_dir);

// Loads the description at a URL or in a file, bundles its references and resolves it; the
// answer holds the resolved spec and the bundled document. Parsing and resolving leave the
// runtime's threads for the blocking pool.
boost::asio::awaitable<schema::Result<WrittenResult>> resolve_spec(std::string location,
                                                                   std::optional<std::string> workspace_dir,
                                                                   Runtime& runtime);

// The local files a description stored in a file is made of, with a stamp that changes when
// any of them changes size or time, or when the set changes. Remote references are not followed.
struct SpecFileSet {
    std::vector<std::string> paths;  // the root first, then the others in byte order
    std::vector<std::string> stamp_parts;
    std::vector<std::string> unreadable;
};

// Appends every `$ref` text in `value`, in document order.
void walk_refs(const schema::Json& value, std::vector<std::string>& refs);
// Fails with the placing refusal or with "{location} is not a local file". A referenced file outside the
// `reference_folder` is not read and counts as unreadable.
schema::Result<SpecFileSet> spec_local_refs(const std::string& location,
                                            const std::optional<std::string>& workspace_dir = std::nullopt);
schema::Json to_json(const SpecFileSet& set);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::spec
