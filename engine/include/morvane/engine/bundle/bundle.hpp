#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/spec/fetch.hpp"
#include "morvane/schema/json.hpp"

// Copies every fragment an API description references in other files or at other URLs into its
// own components, so that only local references remain.
namespace morvane::engine::bundle {

inline constexpr std::size_t max_passes = 16;
// Multi-file descriptions of large APIs run to thousands of files; the byte cap bounds them first.
inline constexpr std::size_t max_documents = 10'000;
// Distinct reference texts can name one large fragment many times, and each gets its own copy,
// so the copies are counted by the nodes they hold: a few kilobytes of references cannot make
// the bundle outgrow what the loaded documents could hold themselves.
inline constexpr std::size_t max_copied_nodes = std::size_t{1} << 21;

// Where a document's text comes from; tests and fuzzing hand in their own.
using TextLoader = std::function<boost::asio::awaitable<EngineResult<std::string>>(std::string location)>;

struct Limits {
    spec::FetchOptions fetch;  // the time-out and the size cap of each referenced document
    // What all referenced documents together may weigh; the root's own bytes are not counted.
    std::size_t max_total_bytes = spec::max_total_bytes;
    std::size_t max_documents = bundle::max_documents;
    // What all copied fragments together may hold, each counted as every node it copies.
    std::size_t max_copied_nodes = bundle::max_copied_nodes;
    // A document that came from a URL may reach only other URLs.
    bool allow_files = true;
    // The folder every referenced file must lie in, links followed, and what the refusal calls
    // it; none: any file.
    std::optional<std::string> files_within;
    std::string_view files_within_name = "the project folder";  // a text that outlives the call
    TextLoader load;  // empty: files and HTTP(S), as `load_text`
};

// Bundles `root` (loaded from `root_location`) in place and answers the warnings, one per
// reference that could not be followed, in the order they arose. Never fails.
boost::asio::awaitable<std::vector<std::string>> bundle_external_refs(schema::Json& root, std::string root_location,
                                                                     Limits limits = {});

boost::asio::awaitable<EngineResult<std::string>> load_text(std::string location, Limits limits = {});

std::string location_of(std::string_view ref);
std::optional<std::string> fragment_of(std::string_view ref);

std::set<std::string> collect_external_refs(const schema::Json& value);
void absolutize_refs_with(schema::Json& value, std::string_view base, bool mark_local);
void apply_rewrites(schema::Json& value, const std::map<std::string, std::string>& rewrites);
// Segments step into mapping members only, never into lists.
const schema::Json* pointer_lookup(const schema::Json& document, std::string_view fragment);

std::string infer_section(std::string_view ref);
std::string suggest_name(std::string_view ref);
// Stores `value` under the root's components and answers its local reference; none when the
// root, its `components` or the section is not a mapping.
// root, its `components` or the section is not a mapping. `site_section` is the section the place
// the reference was met in calls for, used when the fragment names none.
std::optional<std::string> place(schema::Json& root, std::string_view ref, schema::Json value,
                                 std::string_view site_section = {});

// Both walks leave example values alone: a "$ref" inside one is data.
void walk_refs(const schema::Json& value, const std::function<void(const std::string&)>& visit);
void walk_refs_mut(schema::Json& value, const std::function<void(std::string&)>& visit);

// The location a relative reference names against the document at `base`.
std::string absolute_location(std::string_view base, std::string_view location);

}  // namespace morvane::engine::bundle
