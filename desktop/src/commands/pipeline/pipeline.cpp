/*
 * Runs one pipeline of a collection file and turns its outcome into JSON. `run_pipeline` checks
 * the path, parses the collection, finds the pipeline by name and gathers the requests, auth
 * providers, routes and secrets for the steps, all before its single suspension, the `co_await` on
 * the engine. What the engine needs is moved into that call, so work that reads those values has
 * to come earlier. A failure on the way ends the command with an error instead of a partial
 * answer.
 */
#include "commands/pipeline/pipeline.hpp"

#include <cerrno>
#include <cstring>

#include <morvane/schema/atomic_file.hpp>
#include <morvane/schema/collection_file.hpp>
#include <morvane/schema/named_file.hpp>

#include "commands/auth.hpp"
#include "commands/request/prepare.hpp"
#include "commands/routes.hpp"
#include "lib/command_table.hpp"
#include "secrets/store.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::pipeline {

namespace {

using schema::Error;
using schema::Json;

schema::Result<std::string> read_text(const std::string& path) {
    auto text = schema::read_named_file(path, schema::max_collection_file_bytes);
    if (!text) return Error::format("cannot read {}: {}", path, text.error().message);
    return text;
}

Json text_object(const schema::TextMap& map) {
    Json out = Json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return out;
}

// Steps form an array in the order of the outcome. Extracted values and tests are written per
// step, while the variables stand once beside the steps, as they belong to the whole run.
Json write_result(const engine::PipelineOutcome& outcome) {
    Json steps = Json::array();
    for (const engine::StepOutcome& step : outcome.steps) {
        Json one = Json::object();
        one["requestName"] = step.request;
        one["status"] = step.response.status;
        one["durationMs"] = step.response.duration_ms;
        one["body"] = step.response.body;
        one["extracted"] = text_object(step.extracted);
        Json tests = Json::array();
        for (const auto& result : step.tests) tests.push_back(engine::chain::write_json(result));
        one["tests"] = std::move(tests);
        steps.push_back(std::move(one));
    }
    Json out = Json::object();
    out["steps"] = std::move(steps);
    out["variables"] = text_object(outcome.variables);
    return out;
}

}  // namespace

boost::asio::awaitable<schema::Result<Json>> run_pipeline(engine::Engine& engine, std::string collection_path,
                                                          std::string pipeline_name, schema::TextMap env_variables,
                                                          std::optional<std::string> workspace_dir,
                                                          std::optional<std::string> project_id) {
    // The project is the folder given, else the one holding the collection, as collections lie in it.
    const std::filesystem::path project =
        workspace_dir ? std::filesystem::path(*workspace_dir) : std::filesystem::path(collection_path).parent_path();
    // Checked before the file is opened, so a collection outside the given folder is refused
    // without being read.
    auto inside = schema::inside_project(project, collection_path);
    if (!inside) co_return std::move(inside).error();
    auto text = read_text(collection_path);
    if (!text) co_return std::move(text).error();
    auto collection = schema::from_yaml(*text);
    if (!collection) co_return Error::format("invalid collection: {}", collection.error().message);
    // The first pipeline of that name is taken, whereas among requests of the same name the index
    // below keeps the last.
    const auto found = std::find_if(collection->pipelines.begin(), collection->pipelines.end(),
                                    [&](const schema::Pipeline& p) { return p.name == pipeline_name; });
    if (found == collection->pipelines.end()) co_return Error::format("pipeline '{}' not found", pipeline_name);

    engine::RequestIndex requests;
    for (const schema::Request& request : collection->requests) requests.insert_or_assign(request.name, request);

    engine::SendCtx ctx;
    std::vector<schema::RouteMatcher> routes;
    // The collection's hooks are its project's code, named folder or not: they wait for its trust.
    ctx.workspace = project;
    // The parameter decides here, not the derived `project`: without a workspace folder the run
    // has no providers from `load_providers` and no routes, even though `ctx.workspace` is set.
    if (workspace_dir) {
        ctx.providers = auth::load_providers(*workspace_dir);
        routes = route::load_matchers(*workspace_dir);
    }
    // Each step reads the secrets its request would alone.
    std::vector<std::string> names;
    // Has to come after the providers are loaded, since they are an input to finding the names,
    // and before `requests` is moved into the engine. A secret that several steps use can be in
    // the list more than once.
    for (const schema::PipelineStep& step : found->steps) {
        const auto request = requests.find(step.request);
        // A step that names no known request adds no secrets and does not stop the command here;
        // the engine still receives the pipeline with that step in it.
        if (request == requests.end()) continue;
        for (std::string& name :
             request::request_secret_names(engine, request->second, engine::SendLayers{}, ctx.providers, workspace_dir))
            names.push_back(std::move(name));
    }
    ctx.secrets = request::read_project_secrets(project_id, names);

    // Named, not temporaries of the co_await: GCC 12 can destroy such a temporary twice.
    schema::Environment env{"selected", std::move(env_variables)};
    // A copy, because `found` points into `collection`; the copy can then be moved into the call.
    schema::Pipeline chosen = *found;
    auto outcome = co_await engine.run_pipeline(std::move(chosen), std::move(requests), std::move(env), std::move(ctx),
                                                std::move(routes));
    if (!outcome) co_return outcome.error().to_error();
    co_return write_result(outcome.value());
}

void register_commands(CommandTable& table) {
    table.async("run_pipeline", run_pipeline, state<engine::Engine>, key<std::string>("collectionPath"),
                key<std::string>("pipelineName"), key<schema::TextMap>("envVariables"),
                key<std::optional<std::string>>("workspaceDir"), key<std::optional<std::string>>("projectId"));
}

}  // namespace morvane::desktop::commands::pipeline
