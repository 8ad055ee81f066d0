/*
 * Collects the local files a description is made of by following `$ref` texts level by level from
 * the root, and records a size and time for each so that a change can be noticed. spec_local_refs
 * places the root through reference_folder, walks the references and sorts what it found; to_json
 * joins the parts into one stamp. Files that are refused or cannot be read are listed apart and do
 * not fail the call.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "commands/spec.hpp"
#include "commands/workspace_files.hpp"
#include "morvane/engine/bundle/bundle.hpp"
#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/atomic_file.hpp"

namespace morvane::desktop::commands::spec {

namespace fs = std::filesystem;

namespace {

// Level 0 is the root itself, so files up to fifteen references away are read. Reaching either
// limit ends the walk without an error, and what lies beyond is not listed.
constexpr std::size_t max_levels = 16;
constexpr std::size_t max_files = 256;

std::string text_of(const fs::path& path) { return engine::utf8_lossy(path.native()); }

// A time of 5 s and 250'000'000 ns with 12 bytes gives "path:5250:12". A file that stat cannot
// reach counts as 0:0, so its disappearance changes the stamp too.
std::string stamp_part(const fs::path& path) {
    struct stat info {};
    long long mtime_ms = 0, size = 0;
    if (::stat(path.c_str(), &info) == 0) {
        mtime_ms = static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
        if (mtime_ms < 0) mtime_ms = 0;
        size = static_cast<long long>(info.st_size);
    }
    return fmt::format("{}:{}:{}", text_of(path), mtime_ms, size);
}

void sort_unique(std::vector<std::string>& texts) {
    // std::unique drops only equal neighbours, so the sort has to come first.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

void walk_refs(const schema::Json& value, std::vector<std::string>& refs) {
    engine::bundle::walk_refs(value, [&](const std::string& ref) { refs.push_back(ref); });
}

schema::Result<SpecFileSet> spec_local_refs(const std::string& location, const std::optional<std::string>& workspace_dir) {
    auto placed = reference_folder(location, workspace_dir);
    if (!placed) return std::move(placed).error();
    const ReferenceFolder& within = *placed;
    std::error_code ec;
    // The error code form keeps a failed lookup from throwing. The message names the location as
    // it was asked for, not the placed path.
    if (!fs::is_regular_file(within.location, ec)) return schema::Error::format("{} is not a local file", location);

    std::vector<fs::path> frontier{fs::path(within.location)};
    std::vector<fs::path> seen;
    SpecFileSet set;
    for (std::size_t level = 0; level < max_levels && !frontier.empty(); ++level) {
        std::vector<fs::path> next;
        for (const fs::path& listed : frontier) {
            // Links and ".." are resolved so that two spellings of one file compare equal, which
            // also ends reference cycles. The folder check below then judges where a link really
            // leads. A path that cannot be resolved is kept as written.
            fs::path path = fs::canonical(listed, ec);
            if (ec) path = listed;
            if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
            if (seen.size() >= max_files) break;
            // The root is taken as given; what it refers to must stay inside. A reference that leads
            // out is named as written, never by its target, which would tell whether it exists.
            if (!seen.empty() && !schema::inside_project(within.folder, path)) {
                set.unreadable.push_back(text_of(listed));
                continue;
            }
            auto text = read_text_file(path);
            if (!text) {
                set.unreadable.push_back(text_of(path));
                continue;
            }
            // Recorded before parsing, so a file with broken syntax still counts in the stamp and
            // mending it is noticed.
            seen.push_back(path);
            auto document = engine::spec::parse_spec_text(*text);
            if (!document) continue;
            std::vector<std::string> refs;
            walk_refs(*document, refs);
            // References are relative to the file that holds them, not to the root.
            const fs::path base = path.parent_path();
            for (const std::string& ref : refs) {
                // "common.yaml#/Pet" leaves "common.yaml"; "#/Pet" leaves nothing, as it points
                // into the same document.
                const std::string target = ref.substr(0, ref.find('#'));
                if (target.empty() || target.starts_with("http://") || target.starts_with("https://") ||
                    target.starts_with("//")) {
                    continue;
                }
                const fs::path target_path(target);
                next.push_back(target_path.is_absolute() ? target_path : base / target_path);
            }
        }
        frontier = std::move(next);
    }

    for (const fs::path& path : seen) {
        set.paths.push_back(text_of(path));
        set.stamp_parts.push_back(stamp_part(path));
    }
    // The root leaves the sorted list and goes back to the front: root "z" with "b" and "a" gives
    // "z", "a", "b".
    if (!set.paths.empty()) {
        const std::string root = set.paths.front();
        sort_unique(set.paths);
        std::erase(set.paths, root);
        set.paths.insert(set.paths.begin(), root);
    }
    // Sorted so that the stamp does not depend on the order in which files were found.
    std::sort(set.stamp_parts.begin(), set.stamp_parts.end());
    sort_unique(set.unreadable);
    return set;
}

schema::Json to_json(const SpecFileSet& set) {
    std::string stamp;
    for (const std::string& part : set.stamp_parts) {
        if (!stamp.empty()) stamp += '|';
        stamp += part;
    }
    schema::Json json = {{"paths", set.paths}, {"stamp", stamp}};
    // The member is there only when something could not be read.
    if (!set.unreadable.empty()) json["unreadable"] = set.unreadable;
    return json;
}

}  // namespace morvane::desktop::commands::spec
