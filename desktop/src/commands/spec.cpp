/*
 * Answers the page's commands on API descriptions: resolving one from a URL or a file, resolving
 * one already parsed, and listing the local files one is made of. A file location first goes
 * through reference_folder, which decides whether it may be read and which folder its references
 * must stay in. Resolved specs are handed back as a writer that produces the JSON later. Heavy
 * work runs on the runtime's blocking pool while the command's coroutine waits.
 */
#include "commands/spec.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "lib/command_table.hpp"
#include "lib/picked_files.hpp"
#include "lib/runtime.hpp"
#include "morvane/engine/run_on.hpp"
#include "morvane/engine/spec/load.hpp"
#include "morvane/engine/spec/resolve_document.hpp"
#include "morvane/schema/project_file.hpp"

namespace morvane::desktop::commands::spec {

namespace {

// Written where the answer is framed rather than built as a tree here: a large description's
// answer runs to tens of megabytes.
template <class Resolved>
WrittenResult written(Resolved resolved) {
    // The writer runs after this function has returned, so it must own the result. Copying the
    // writer then copies a pointer and not the whole spec.
    auto held = std::make_shared<const Resolved>(std::move(resolved));
    return {[held](schema::JsonWriter& out) { engine::spec::write_json(out, *held); }};
}

}  // namespace

// Works on the calling thread; the registered command reaches it through the wrapper below.
schema::Result<WrittenResult> resolve_spec_document(const schema::Json& document) {
    auto spec = engine::spec::resolve_spec_document(document);
    if (!spec) return spec.error().to_error();
    return written(std::move(spec).value());
}

namespace {

// Large descriptions take well over a frame to resolve, so the work leaves the main thread.
asio::awaitable<schema::Result<WrittenResult>> resolve_spec_document_off_main(schema::Json document, Runtime& runtime) {
    // The lambda captures by reference. That holds because `document` is a by-value parameter,
    // kept in the coroutine's frame until the awaited work is done.
    co_return co_await engine::run_on(runtime.blocking(), [&] { return resolve_spec_document(document); });
}

// A large root takes far longer than a frame to parse, and the page repeats the call per poll.
asio::awaitable<schema::Result<schema::Json>> spec_local_refs_off_main(std::string location,
                                                                       std::optional<std::string> workspace_dir,
                                                                       Runtime& runtime) {
    // The return type is spelled out because the two returns have different types, an error and a
    // Json. The captured parameters live in the coroutine's frame, as above.
    co_return co_await engine::run_on(runtime.blocking(), [&]() -> schema::Result<schema::Json> {
        auto set = spec_local_refs(location, workspace_dir);
        if (!set) return std::move(set).error();
        return to_json(*set);
    });
}

}  // namespace

schema::Result<ReferenceFolder> reference_folder(const std::string& location,
                                                 const std::optional<std::string>& workspace_dir) {
    std::optional<std::filesystem::path> project;
    if (workspace_dir) project = *workspace_dir;
    auto placed = schema::project_file(project, location, process_picks());
    if (!placed) return std::move(placed).error();
    std::string path = placed->path.string();
    // Reading `workspace_dir` here rests on project_file setting `relative` only when it was given
    // a project.
    if (placed->relative) return ReferenceFolder{std::move(path), *workspace_dir, "the project folder"};
    // Multi-file descriptions keep what their parts share in a folder beside the spec's own.
    std::error_code error;
    // Made absolute first, since a bare "spec.yaml" has no parents to climb. "/w/api/v1/spec.yaml"
    // gives "/w/api"; if the path cannot be made absolute, the folder falls back to ".".
    const std::filesystem::path absolute = std::filesystem::absolute(placed->path, error);
    const std::string folder = error ? std::string() : absolute.parent_path().parent_path().string();
    return ReferenceFolder{std::move(path), folder.empty() ? "." : folder, "the folder above the spec's"};
}

asio::awaitable<schema::Result<WrittenResult>> resolve_spec(std::string location,
                                                            std::optional<std::string> workspace_dir,
                                                            Runtime& runtime) {
    engine::spec::LoadOptions options;
    options.heavy_work = runtime.blocking();
    // A URL skips the placing rule and sets no folder limit here.
    if (!engine::spec::is_url(location)) {
        auto within = reference_folder(location, workspace_dir);
        if (!within) co_return std::move(within).error();
        // From here on the placed path is read, not the text the page sent.
        location = std::move(within->location);
        options.limits.files_within = std::move(within->folder);
        // `name` views a string literal, so it stays valid after `within` is gone.
        options.limits.files_within_name = within->name;
    }
    auto resolved = co_await engine::spec::resolve_spec(location, options);
    if (!resolved) co_return resolved.error().to_error();
    co_return written(std::move(resolved).value());
}

void register_commands(CommandTable& table) {
    // The keys stand in the order of the function's parameters.
    table.async("resolve_spec", resolve_spec, key<std::string>("location"),
                key<std::optional<std::string>>("workspaceDir"), runtime_handle);
    table.async("spec_local_refs", spec_local_refs_off_main, key<std::string>("location"),
                key<std::optional<std::string>>("workspaceDir"), runtime_handle);
    table.async("resolve_spec_document", resolve_spec_document_off_main, key<schema::Json>("document"),
                runtime_handle);
}

}  // namespace morvane::desktop::commands::spec
