/*
 * Pulls the content behind external $refs into one root document and points the references at the
 * local copies. bundle_external_refs works in passes: it collects references by site, fetches them
 * through value_for, puts operations back in place, stores the rest with place and rewrites the
 * reference texts. Fetched content may bring new external references, which the next pass picks
 * up, until nothing more can be resolved or max_passes is reached. A Loader carries parsed
 * documents, settled references and spent limits across passes. A reference that fails stays
 * external and adds a warning instead of ending the run.
 */
#include "morvane/engine/bundle/bundle.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "spec/json_access.hpp"

namespace morvane::engine::bundle {

namespace asio = boost::asio;
using schema::Json;

namespace {

constexpr std::string_view default_section = "schemas";
constexpr std::string_view fallback_name = "External";

// Leading, trailing and doubled slashes yield no segment, so "/a//b/" gives "a" and "b". The views
// point into `text`, whose storage must outlive the result.
std::vector<std::string_view> segments_of(std::string_view text) {
    std::vector<std::string_view> segments;
    while (!text.empty()) {
        const std::size_t slash = text.find('/');
        const std::string_view segment = text.substr(0, slash);
        if (!segment.empty()) segments.push_back(segment);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return segments;
}

// Where a document at `base` sits: its path without the last component, "." for an empty
// path or the root alone, "" for a bare file name.
std::string directory_of(std::string_view base) {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base.empty() || base == "/") return ".";
    const std::size_t slash = base.rfind('/');
    if (slash == std::string_view::npos) return "";
    std::string_view dir = base.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // "/api.yaml" has nothing before its only slash, which means the root and not a bare file
    // name.
    return dir.empty() ? "/" : std::string(dir);
}

// Lexical only: the files need not exist, and ".." is never resolved through a link.
std::string normalise_path(std::string_view path) {
    std::vector<std::string> items;
    if (path.starts_with('/')) items.emplace_back("/");
    for (std::string_view segment : segments_of(path)) {
        if (segment == ".") continue;
        if (segment == "..") {
            // A ".." with nothing left to cancel has to stay: in "a/../../b" the first one removes
            // "a", the second is kept, and the result is "../b".
            if (items.empty() || items.back() == "..") {
                items.emplace_back("..");
            } else {
                items.pop_back();
            }
            continue;
        }
        items.emplace_back(segment);
    }
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The root item is a slash already, so none is added after it: "/", "a" and "b" join to
        // "/a/b".
        if (i > 0 && !(i == 1 && items[0] == "/")) joined += '/';
        joined += items[i];
    }
    return joined;
}

// Setting a URL on a libcurl handle that already holds one resolves the second against the first,
// so a base path of /v1/api.yaml and "pet.yaml" give /v1/pet.yaml. The order of the two sets
// therefore matters. Any libcurl failure yields nullopt.
std::optional<std::string> resolve_url(std::string_view base, std::string_view relative) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), flags) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(relative).c_str(), flags) != CURLUE_OK) {
        return std::nullopt;
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    // The text was allocated by libcurl, so it is copied before curl_free releases it.
    std::string resolved = text;
    curl_free(text);
    return resolved;
}

std::string stem_of(std::string_view location) {
    while (!location.empty() && location.back() == '/') location.remove_suffix(1);
    const std::size_t slash = location.rfind('/');
    std::string_view component = slash == std::string_view::npos ? location : location.substr(slash + 1);
    if (component.empty() || component == "..") return std::string(fallback_name);
    const std::size_t dot = component.rfind('.');
    // Only the last extension goes, so "pet.v1.yaml" becomes "pet.v1"; a dot in first place is
    // part of the name, and ".pet" stays whole.
    if (dot != std::string_view::npos && dot > 0) component = component.substr(0, dot);
    return std::string(component);
}

// One "_" for each character outside the safe set; a multi-byte character counts once.
std::string safe_name(std::string_view name) {
    std::string out;
    for (const unsigned char c : name) {
        // UTF-8 continuation bytes have the form 10xxxxxx; skipping them leaves the lead byte to
        // stand for the whole character.
        if ((c & 0xC0) == 0x80) continue;
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        out += safe ? static_cast<char>(c) : '_';
    }
    return out;
}

using Pointer = std::vector<std::string>;

// The unescaped member names a fragment steps through.
Pointer pointer_of(std::string_view fragment) {
    Pointer pointer;
    for (std::string_view segment : segments_of(fragment)) {
        std::string unescaped(segment);
        // "~1" must be replaced before "~0". The escaped text "~01" means "~1"; in the other order
        // it would first turn into "~1" and then wrongly into "/".
        replace_all(unescaped, "~1", "/");
        replace_all(unescaped, "~0", "~");
        pointer.push_back(std::move(unescaped));
    }
    return pointer;
}

// True when one pointer is a prefix of the other or both are equal. The empty pointer, meaning the
// whole document, overlaps everything.
bool overlaps(const Pointer& a, const Pointer& b) {
    const std::size_t common = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
}

// Most fragments are needed once, so they are moved into the root rather than copied; a
// document whose moved part is wanted again is read afresh from its text, once, and copied
// from after that. Copying every fragment doubled the memory and time of large bundles.
struct LoadedDoc {
    Json value;
    // Kept for the second parse only, and released once `copy_only` is set.
    std::string text;
    bool copy_only = false;
    // What has been taken out of `value` so far; a request overlapping one of these can no longer
    // be served from it.
    std::vector<Pointer> moved;
};

// State shared by the value_for calls of one bundling run, so the limits bound the run as a whole
// and not a single reference.
struct Loader {
    const Limits* limits = nullptr;
    // Keyed by location without fragment, so several fragments of one document cost one load.
    std::map<std::string, LoadedDoc> docs;
    // From the full reference text to its local pointer. An empty string marks a reference that
    // failed and has been warned about, so it is not tried again.
    std::map<std::string, std::string> resolved;
    std::size_t loaded_bytes = 0;
    // Nodes handed out so far, moved ones included, since value_for charges before it chooses
    // between moving and copying.
    std::size_t copied_nodes = 0;
    std::map<const Json*, std::size_t> node_counts;  // of fragments in `docs`, until one is read afresh
};

// Steps through objects only: a missing member, or a step into a list or a plain value, gives
// nullptr. An empty pointer gives the document itself.
template <class Value>  // Json or const Json
Value* pointer_target(Value& document, const Pointer& pointer) {
    Value* node = &document;
    for (const std::string& key : pointer) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

// Charges the copy of `node` against the cap; false once it would pass it.
bool charge_copy(Loader& loader, const Json& node) {
    const std::size_t cap = loader.limits->max_copied_nodes;
    auto known = loader.node_counts.find(&node);
    if (known == loader.node_counts.end()) known = loader.node_counts.emplace(&node, spec::detail::count_values(node, cap)).first;
    // Compares with what is left of the cap, which avoids overflow in a sum. With a cap of 100 and
    // 90 nodes spent, a fragment of 11 is refused because 11 > 10, and nothing is charged for it.
    if (known->second > cap - std::min(cap, loader.copied_nodes)) return false;
    loader.copied_nodes += known->second;
    return true;
}

// Either `value` is set, or `warning` says why it is not.
struct Fetched {
    std::optional<Json> value;
    std::string warning;
};

Fetched failed(std::string warning) { return {std::nullopt, std::move(warning)}; }

// Loads and parses the document on first use, then takes the fragment out of it. Refusals and
// failures come back as a warning. The loader and `ref` are held by reference, so both must stay
// alive until the coroutine finishes.
asio::awaitable<Fetched> value_for(Loader& loader, const std::string& ref) {
    const std::string location = location_of(ref);
    const std::optional<std::string> fragment = fragment_of(ref);
    auto doc = loader.docs.find(location);
    if (doc == loader.docs.end()) {
        const Limits& limits = *loader.limits;
        // Tested only for a location not loaded yet, so further fragments of known documents still
        // resolve when the limit is reached.
        if (loader.docs.size() >= limits.max_documents) {
            co_return failed(
                fmt::format("$ref '{}': refused to load more than {} referenced documents", ref, limits.max_documents));
        }
        if (!limits.allow_files && !spec::is_url(location)) {
            co_return failed(fmt::format("$ref '{}': spec resolution failed: reading {}: a document loaded from a URL "
                                         "cannot refer to local files",
                                         ref, location));
        }
        if (limits.files_within && !spec::is_url(location)) {
            // Named by the reference alone: where a link out leads, and whether anything is there,
            // is not the document's to learn.
            auto inside = schema::inside_project(*limits.files_within, location, limits.files_within_name);
            if (!inside) {
                co_return failed(fmt::format("$ref '{}': {} leads outside {}; Morvane does not follow it", ref, location,
                                             limits.files_within_name));
            }
        }
        std::string where = location;
        EngineResult<std::string> text = EngineError(EngineError::Spec{""});
        if (limits.load) {
            text = co_await limits.load(where);
        } else {
            text = co_await load_text(where, limits);
        }
        if (!text) co_return failed(fmt::format("$ref '{}': {}", ref, text.error().display()));
        // The size is known only after loading, so this check keeps an oversized text from being
        // parsed and stored, not from being read.
        if (loader.loaded_bytes + text->size() > limits.max_total_bytes) {
            co_return failed(fmt::format("$ref '{}': refused to load more than {} bytes of referenced documents", ref,
                                         limits.max_total_bytes));
        }
        loader.loaded_bytes += text->size();
        auto parsed = spec::parse_spec_text(*text);
        if (!parsed) {
            co_return failed(
                fmt::format("$ref '{}': referenced document is not valid JSON/YAML: {}", ref, parsed.error().message));
        }
        doc = loader.docs.emplace(location, LoadedDoc{std::move(parsed).value(), std::move(*text), false, {}}).first;
    }
    LoadedDoc& loaded = doc->second;
    const Pointer pointer = fragment ? pointer_of(*fragment) : Pointer{};
    // After "/schemas/Pet" was moved out, a request for "/schemas/Pet/properties" or for
    // "/schemas" would meet a hole, so the document is parsed again. A request for
    // "/schemas/Error" overlaps nothing and is moved in its turn.
    if (!loaded.copy_only &&
        std::any_of(loaded.moved.begin(), loaded.moved.end(), [&](const Pointer& p) { return overlaps(p, pointer); })) {
        // The text parsed before, so it parses again.
        if (auto again = spec::parse_spec_text(loaded.text)) loaded.value = std::move(again).value();
        loaded.copy_only = true;
        loaded.moved.clear();
        loaded.text = std::string();
        // The counts are keyed by node address, and the addresses inside the replaced value no
        // longer identify the same nodes.
        loader.node_counts.clear();
    }
    Json* node = pointer_target(loaded.value, pointer);
    // Without a fragment the pointer is empty and finds the document itself, so a null node
    // implies a fragment that can be printed.
    if (!node) co_return failed(fmt::format("$ref '{}': '#{}' not found in the referenced document", ref, *fragment));
    if (!charge_copy(loader, *node)) {
        co_return failed(fmt::format("$ref '{}': refused to copy more than {} nodes of referenced documents", ref,
                                     loader.limits->max_copied_nodes));
    }
    if (loaded.copy_only) co_return Fetched{*node, {}};
    // Recorded so that a later request touching this part triggers the second parse above.
    loaded.moved.push_back(pointer);
    co_return Fetched{std::move(*node), {}};
}

}  // namespace

std::string location_of(std::string_view ref) { return std::string(ref.substr(0, ref.find('#'))); }

std::optional<std::string> fragment_of(std::string_view ref) {
    const std::size_t hash = ref.find('#');
    // "pet.yaml#" is treated like "pet.yaml": both mean the whole document.
    if (hash == std::string_view::npos || hash + 1 == ref.size()) return std::nullopt;
    return std::string(ref.substr(hash + 1));
}

namespace {

// What the members of an object are: keywords, names of entries (properties, components,
// media types ...), Example Objects by name, or one Example Object.
enum class Holds { Keywords, Names, Examples, Example };

bool is_name_map(std::string_view key) {
    static constexpr std::array<std::string_view, 20> maps = {
        "properties", "patternProperties", "definitions", "$defs", "dependentSchemas", "schemas", "parameters",
        "responses", "requestBodies", "headers", "securitySchemes", "links", "callbacks", "pathItems", "paths",
        "webhooks", "content", "encoding", "variables", "mapping"};
    return std::find(maps.begin(), maps.end(), key) != maps.end();
}

bool is_method(std::string_view key) {
    static constexpr std::array<std::string_view, 8> methods = {"get", "put", "post", "delete",
                                                               "options", "head", "patch", "trace"};
    return std::find(methods.begin(), methods.end(), key) != methods.end();
}

// Example values are data: a "$ref" member inside one is an example's content, not a reference.
std::optional<Holds> member_holds(Holds holds, std::string_view key, const Json& value) {
    switch (holds) {
    // Names are free choice and are not compared with keywords, so a property called "example" or
    // "properties" is still walked as an ordinary entry.
    case Holds::Names: return Holds::Keywords;
    case Holds::Examples: return Holds::Example;
    case Holds::Example:
        if (key == "value") return std::nullopt;
        return Holds::Keywords;
    case Holds::Keywords: break;
    }
    if (key == "example") return std::nullopt;
    // An object here maps names to Example Objects, which may themselves be references; a list
    // holds bare values and is skipped as data.
    if (key == "examples") {
        if (value.is_object()) return Holds::Examples;
        return std::nullopt;
    }
    return is_name_map(key) ? Holds::Names : Holds::Keywords;
}

// Where a reference's object sits: the member holding it (for a list element, the list's), the
// member holding that one, whether it is a list element, and whether it is a path item's operation.
struct Site {
    // For a "$ref" in the object under responses / 200, the key is "200" and the container
    // "responses". For one in an element of a parameters list, the key is "parameters" and
    // `in_list` is true.
    std::string_view key;
    std::string_view container;
    bool in_list = false;
    bool operation = false;
};

// `visit(ref, holder, site)`: the reference text, the object holding it, and where that object sits.
template <class Value, class Visit>
void walk_sites(Value& value, Holds holds, const Site& site, Visit& visit) {
    if (value.is_array()) {
        // Elements start again as keyword objects, and they keep the list's own key because they
        // have none.
        for (auto& element : value) walk_sites(element, Holds::Keywords, Site{site.key, site.container, true, false}, visit);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A "$ref" that is not a string, such as a property of that name under "properties", is no
        // reference and is walked like any other member. The visitor may change the text but must
        // not add or remove members of the holder, because the iteration goes on.
        if (it.key() == "$ref" && it->is_string()) {
            visit(it->template get_ref<std::conditional_t<std::is_const_v<Value>, const std::string&, std::string&>>(),
                  value, site);
            continue;
        }
        // Most members are texts and numbers, which hold no reference.
        if (!it->is_structured()) continue;
        const std::optional<Holds> inner = member_holds(holds, it.key(), *it);
        if (!inner) continue;
        // The Keywords condition keeps a schema property named "get" from passing for an
        // operation, since its parent holds names.
        const bool operation = holds == Holds::Keywords && is_method(it.key());
        // A list element has no name of its own to pass down.
        walk_sites(*it, *inner, Site{it.key(), site.in_list ? std::string_view() : site.key, false, operation}, visit);
    }
}

// Picks the components section from the place where the reference is used. Whatever is not
// recognised counts as a schema.
std::string section_at(const Site& site) {
    if (site.in_list) return site.key == "parameters" ? "parameters" : std::string(default_section);
    if (site.key == "requestBody") return "requestBodies";
    static constexpr std::array<std::string_view, 7> sections = {"parameters", "responses", "requestBodies", "headers",
                                                                 "examples",   "links",     "callbacks"};
    // The container decides, not the key, so a property named "headers" is still a schema. Members
    // of a list element have an empty container, which sends the schema of an inline parameter to
    // "schemas" and not to "parameters".
    for (std::string_view section : sections) {
        if (site.container == section) return std::string(section);
    }
    return std::string(default_section);
}

}  // namespace

void walk_refs(const Json& value, const std::function<void(const std::string&)>& visit) {
    auto call = [&](const std::string& ref, const Json&, const Site&) { visit(ref); };
    walk_sites(value, Holds::Keywords, Site{}, call);
}

// Hands out the stored strings themselves, so assigning to the argument rewrites the document in
// place.
void walk_refs_mut(Json& value, const std::function<void(std::string&)>& visit) {
    auto call = [&](std::string& ref, Json&, const Site&) { visit(ref); };
    walk_sites(value, Holds::Keywords, Site{}, call);
}

std::set<std::string> collect_external_refs(const Json& value) {
    std::set<std::string> refs;
    walk_refs(value, [&](const std::string& ref) {
        if (!ref.starts_with('#')) refs.insert(ref);
    });
    return refs;
}

// A relative location is taken from the directory of the base: "specs/api.yaml" and
// "../common/pet.yaml" join to "specs/../common/pet.yaml", which becomes "common/pet.yaml". If a
// URL cannot be resolved, the location is returned unchanged.
std::string absolute_location(std::string_view base, std::string_view location) {
    if (spec::is_url(base)) return resolve_url(base, location).value_or(std::string(location));
    if (location.starts_with('/')) return normalise_path(location);
    const std::string dir = directory_of(base);
    return normalise_path(dir.empty() ? std::string(location) : dir + "/" + std::string(location));
}

// Makes references independent of the document they stand in, which must happen before content
// moves elsewhere. With `mark_local`, "#/Pet" in pets.yaml becomes "pets.yaml#/Pet"; otherwise it
// would point into the root after the move.
void absolutize_refs_with(Json& value, std::string_view base, bool mark_local) {
    walk_refs_mut(value, [&](std::string& ref) {
        if (ref.starts_with('#')) {
            if (mark_local) ref = fmt::format("{}#{}", base, std::string_view(ref).substr(1));
            return;
        }
        if (spec::is_url(ref)) return;
        const std::optional<std::string> fragment = fragment_of(ref);
        std::string absolute = absolute_location(base, location_of(ref));
        if (fragment) absolute += "#" + *fragment;
        ref = std::move(absolute);
    });
}

// Matches whole reference texts only, so the keys must be spelled exactly as the references stand
// in the document.
void apply_rewrites(Json& value, const std::map<std::string, std::string>& rewrites) {
    walk_refs_mut(value, [&](std::string& ref) {
        if (auto it = rewrites.find(ref); it != rewrites.end()) ref = it->second;
    });
}

const Json* pointer_lookup(const Json& document, std::string_view fragment) {
    return pointer_target(document, pointer_of(fragment));
}

// Judges by the second-to-last segment of the fragment: "#/components/headers/Rate" gives
// "headers". A shorter fragment or another owner gives "schemas".
std::string infer_section(std::string_view ref) {
    static constexpr std::array<std::string_view, 5> sections = {"parameters", "responses", "requestBodies",
                                                                 "headers", "examples"};
    const std::string fragment = fragment_of(ref).value_or("");
    const auto segments = segments_of(fragment);
    if (segments.size() >= 2) {
        const std::string_view owner = segments[segments.size() - 2];
        for (std::string_view section : sections) {
            if (owner == section) return std::string(section);
        }
    }
    return std::string(default_section);
}

// Uses the last fragment segment, or the file's stem when there is no fragment: "models/pet.yaml"
// gives "pet". The segment is not unescaped first, so "/paths/~1pets" gives "_1pets".
std::string suggest_name(std::string_view ref) {
    const std::string fragment = fragment_of(ref).value_or("");
    const auto segments = segments_of(fragment);
    const std::string name = safe_name(segments.empty() ? stem_of(location_of(ref)) : std::string(segments.back()));
    return name.empty() ? std::string(fallback_name) : name;
}

namespace {

// The components section a fragment points into, when its second-to-last segment names one.
std::optional<std::string> section_named_by(std::string_view ref) {
    static constexpr std::array<std::string_view, 9> named = {"schemas",  "definitions", "parameters",
                                                             "responses", "requestBodies", "headers",
                                                             "examples", "links",         "callbacks"};
    const std::string fragment = fragment_of(ref).value_or("");
    const auto segments = segments_of(fragment);
    if (segments.size() < 2) return std::nullopt;
    const std::string_view owner = segments[segments.size() - 2];
    if (std::find(named.begin(), named.end(), owner) == named.end()) return std::nullopt;
    // "definitions" is an older home of schemas and has no counterpart under components, so its
    // entries go to "schemas".
    return owner == "definitions" ? std::string(default_section) : std::string(owner);
}

}  // namespace

// Stores the value under components and returns the local reference to it. Returns nullopt when
// the root, components or the section is something other than an object; missing or null levels
// below the root are created.
std::optional<std::string> place(Json& root, std::string_view ref, Json value, std::string_view site_section) {
    if (!root.is_object()) return std::nullopt;
    Json& components = root["components"];
    if (components.is_null()) components = Json::object();
    if (!components.is_object()) return std::nullopt;
    // A fragment into a section keeps it; any other takes the section of where it is used.
    std::string section_name = section_named_by(ref).value_or(
        site_section.empty() ? infer_section(ref) : std::string(site_section));
    Json& section = components[section_name];
    if (section.is_null()) section = Json::object();
    if (!section.is_object()) return std::nullopt;
    const std::string name = suggest_name(ref);
    std::string stored = name;
    // Existing entries are not overwritten: if "Pet" is taken, the next tries are "Pet_2" and
    // "Pet_3".
    for (std::size_t n = 2; section.contains(stored); ++n) stored = fmt::format("{}_{}", name, n);
    section[stored] = std::move(value);
    // No escaping is needed, as safe_name has already turned "/" and "~" in the name into "_".
    return fmt::format("#/components/{}/{}", section_name, stored);
}

// Takes its arguments by value because the coroutine may still need them after it has been
// suspended.
asio::awaitable<EngineResult<std::string>> load_text(std::string location, Limits limits) {
    if (!spec::is_url(location)) co_return spec::read_spec_file(location, limits.fetch.max_bytes);
    auto fetched = co_await spec::fetch_url(location, limits.fetch);
    if (!fetched) co_return std::move(fetched).error();
    // The status is checked before the body is used, so an error page is not parsed as a document.
    if (fetched->status < 200 || fetched->status > 299) {
        co_return EngineError::Spec{fmt::format("fetching {}: HTTP {}", location, fetched->status)};
    }
    if (!is_valid_utf8(fetched->body)) {
        co_return EngineError::Spec{fmt::format("reading {}: the body is not valid UTF-8", location)};
    }
    co_return std::move(fetched->body);
}

namespace {

// The external references of one pass: operations, which have no components section and are
// put back in place, and the rest with the section their site asks for.
struct ExternalRefs {
    std::set<std::string> refs;
    std::map<std::string, std::string> sections;
    // Holds the reference text as a copy, because the original string disappears when the holder
    // is overwritten. The pointers are valid only until the tree around them changes.
    std::vector<std::pair<Json*, std::string>> operations;
};

ExternalRefs external_refs(Json& root) {
    ExternalRefs found;
    auto visit = [&](std::string& ref, Json& holder, const Site& site) {
        if (ref.starts_with('#')) return;
        if (site.operation) {
            found.operations.emplace_back(&holder, ref);
            return;
        }
        found.refs.insert(ref);
        // The first site met decides the section when the same reference is used in several kinds
        // of places.
        found.sections.try_emplace(ref, section_at(site));
    };
    walk_sites(root, Holds::Keywords, Site{}, visit);
    return found;
}

}  // namespace

// Changes `root` in place, so it must outlive the coroutine. The returned warnings describe what
// could not be bundled; the rest is still resolved.
asio::awaitable<std::vector<std::string>> bundle_external_refs(Json& root, std::string root_location, Limits limits) {
    // The root's own "#/..." references stay as they are, since they already point into the
    // document being built.
    absolutize_refs_with(root, root_location, false);
    // The loader points at the coroutine's own copy of the limits, which lives as long as the
    // loader does.
    Loader loader{&limits, {}, {}, 0, 0, {}};
    std::vector<std::string> warnings;
    for (std::size_t pass = 0;; ++pass) {
        // Each pass reaches one level further into content fetched before, so a chain deeper than
        // max_passes ends here with the remaining references still external.
        if (pass == max_passes) {
            warnings.push_back(fmt::format(
                "stopped resolving $refs after {} rounds \u2014 the document may have a reference cycle", max_passes));
            break;
        }
        ExternalRefs found = external_refs(root);
        bool inlined = false;
        // Later holders may sit inside earlier ones' siblings, so they are replaced first.
        for (auto it = found.operations.rbegin(); it != found.operations.rend(); ++it) {
            const auto& [holder, ref] = *it;
            // Successes are not recorded in this loop. Two operations with the same reference each
            // need content of their own, so the second goes back to value_for and receives a copy.
            if (loader.resolved.contains(ref)) continue;
            Fetched fetched = co_await value_for(loader, ref);
            if (!fetched.value) {
                warnings.push_back(std::move(fetched.warning));
                loader.resolved[ref] = "";
                continue;
            }
            // From here on the content's own references name their source document, and the next
            // pass finds them as external ones.
            absolutize_refs_with(*fetched.value, location_of(ref), true);
            *holder = std::move(*fetched.value);
            inlined = true;
        }
        // Inlined operations have not been searched yet, so another pass is needed even when there
        // is nothing else to fetch.
        if (found.refs.empty() && !inlined) break;
        std::map<std::string, std::string> rewrites;
        for (const std::string& ref : found.refs) {
            // This also closes recursion: if Pet refers to itself, its second appearance is
            // already known and is rewritten to the stored entry without another fetch.
            if (auto known = loader.resolved.find(ref); known != loader.resolved.end()) {
                rewrites[ref] = known->second;
                continue;
            }
            Fetched fetched = co_await value_for(loader, ref);
            std::optional<std::string> local;
            if (fetched.value) {
                absolutize_refs_with(*fetched.value, location_of(ref), true);
                local = place(root, ref, std::move(*fetched.value), found.sections[ref]);
                if (!local) {
                    fetched.warning =
                        fmt::format("$ref '{}': the document has no mapping under `components` to hold it", ref);
                }
            }
            if (!local) warnings.push_back(std::move(fetched.warning));
            // Recorded for failures too, as an empty string, so later passes neither fetch nor
            // warn again.
            loader.resolved[ref] = local.value_or("");
            rewrites[ref] = local.value_or("");
        }
        // Failed references must not be rewritten to an empty text, so they keep their external
        // form.
        std::erase_if(rewrites, [](const auto& entry) { return entry.second.empty(); });
        // Only failures are left and no content was added, so another pass would find the same
        // references again.
        if (rewrites.empty() && !inlined) break;
        apply_rewrites(root, rewrites);
    }
    co_return warnings;
}

}  // namespace morvane::engine::bundle
