/*
 * Answers the page's questions about API schemas: it asks live servers for theirs, resolves a
 * named source, projects a document the page already holds, and compares two snapshots. A probe of
 * a server first becomes a Probe, a request with its environment, auth context, route matchers and
 * settings, whose parts are then moved into one engine call. Engine errors are converted to the
 * schema error type and returned as a Result, while successes are written out as JSON. The gRPC
 * probe can also save what it received, and does so after the server has answered.
 * register_commands ties the functions to command names and argument keys.
 */
#include "commands/schema.hpp"

#include <filesystem>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <morvane/engine/contract/diff.hpp>
#include <morvane/engine/spec/fetch.hpp>
#include <morvane/engine/spec/resolve_document.hpp>

#include "commands/request/prepare.hpp"
#include "commands/spec.hpp"
#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "lib/runtime.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/named_file.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::schemas {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace contract = engine::contract;

// The member is const and copies what it needs, because callers still read workspaceDir, projectId
// and sendSettings from the same args afterwards. The auth fields are folded into one reference by
// auth_ref_of.
ms::Request SchemaProbeArgs::request(ms::Protocol protocol, std::string url) const {
    ms::Request probe;
    probe.name = "schema-probe";
    probe.protocol = protocol;
    // Set whatever the protocol is: gRPC calls travel as HTTP/2 POST requests, and GraphQL queries
    // are commonly posted.
    probe.method = ms::HttpMethod::Post;
    probe.url = std::move(url);
    probe.headers = headers;
    probe.auth = request::auth_ref_of(authProvider, authSender, authOrg, authInject, authInline);
    // The upstream and the gateway URL count only together with a matcher. Args that set
    // routeGatewayUrl but leave routeMatcher out give a probe with no route at all.
    if (routeMatcher) probe.routeMatcher = ms::RouteMatcherRef{*routeMatcher, routeUpstream, routeGatewayUrl};
    probe.settings = settings;
    return probe;
}

// The page sends the variables without the name of their environment, so a fixed name fills that
// member.
ms::Environment SchemaProbeArgs::environment() const { return ms::Environment{"selected", envVariables}; }

namespace {

// What one probe hands the engine, loaded the way a send loads it.
struct Probe {
    ms::Request request;
    ms::Environment environment;
    engine::SendCtx context;
    // Moved into the engine by each probe except gRPC reflection, whose call takes no routes.
    std::vector<ms::RouteMatcher> routes;
    request::SettingsLayers layers;
};

// Gathers on the desktop side what the engine needs before it is called. The args are only
// borrowed, so a coroutine may go on using them after the Probe has been moved away.
Probe probe_of(const engine::Engine& engine, const SchemaProbeArgs& args, ms::Protocol protocol, std::string url) {
    auto documents = request::load_auth_and_routes(args.workspaceDir);
    // The values follow the member order of Probe: request, environment, context, routes, layers.
    // The empty braces are the context, filled in below, so reordering the struct means reordering
    // this line.
    Probe probe{args.request(protocol, std::move(url)), args.environment(), {}, std::move(documents.routes),
                args.sendSettings.value_or(request::SettingsLayers{})};
    // The secrets are looked up with the providers, so this must run before the next statement
    // moves the providers into the context; swapped, the lookup would read a moved-from list.
    probe.context.secrets = request::request_secrets(engine, probe.request, probe.layers, documents.providers,
                                                     args.workspaceDir, args.projectId);
    probe.context.providers = std::move(documents.providers);
    // With no project open the context's workspace keeps its default instead of becoming an empty
    // path.
    if (args.workspaceDir) probe.context.workspace = fs::path(*args.workspaceDir);
    return probe;
}

// A source without a kind is taken as OpenAPI, so both an absent kind and Openapi give Http, while
// GrpcReflection gives Grpc. resolve_schema_on applies the same default when it decides whether a
// location may be a file.
ms::Protocol probe_protocol(std::optional<ms::SpecSourceKind> kind) {
    switch (kind.value_or(ms::SpecSourceKind::Openapi)) {
        case ms::SpecSourceKind::GrpcReflection: return ms::Protocol::Grpc;
        case ms::SpecSourceKind::Graphql: return ms::Protocol::Graphql;
        default: return ms::Protocol::Http;  // MCP's operation sets its own protocol
    }
}

// The contract type is filled by position, so its member order and this list must change together.
contract::SchemaField to_resolved(SchemaFieldIn field) {
    return contract::SchemaField{std::move(field.path), std::move(field.typeName), field.required, field.nullable,
                                 field.deprecated};
}

// Keeps the fields in the order they came; the elements are moved from, which is fine because the
// list itself was taken by value.
std::vector<contract::SchemaField> to_resolved(std::vector<SchemaFieldIn> fields) {
    std::vector<contract::SchemaField> out;
    out.reserve(fields.size());
    for (SchemaFieldIn& field : fields) out.push_back(to_resolved(std::move(field)));
    return out;
}

}  // namespace

// Turns the page's snapshot back into the engine's type so that a comparison can run on it.
// Operations keep their order, and nothing is checked for duplicates or merged.
contract::ResolvedSchema to_resolved(SchemaSnapshot snapshot) {
    // The empty braces are the operations, appended one by one below; warnings are moved past them
    // into the fourth place.
    contract::ResolvedSchema schema{snapshot.kind, std::move(snapshot.source), {}, std::move(snapshot.warnings)};
    schema.operations.reserve(snapshot.operations.size());
    for (SchemaOperationIn& operation : snapshot.operations) {
        schema.operations.push_back(contract::SchemaOperation{
            std::move(operation.id), std::move(operation.group), std::move(operation.summary),
            std::move(operation.shape), operation.deprecated, operation.internal,
            to_resolved(std::move(operation.inputs)), to_resolved(std::move(operation.outputs)), operation.inputsCutAt,
            operation.outputsCutAt});
    }
    return schema;
}

// Settles where a descriptor set would be written, without creating anything. A relative path is
// joined to the workspace, so it is an error when no project is open.
ms::Result<fs::path> save_target(const std::string& save_to, const std::optional<std::string>& workspace) {
    const fs::path path(save_to);
    if (path.is_absolute()) return path;
    if (!workspace) {
        return ms::Error::format("cannot save the descriptor set to '{}': a relative path needs an open project",
                                 save_to);
    }
    // The normalisation works on the text alone and folds ".." away. With workspace /work/p,
    // "out/../api.bin" becomes /work/p/api.bin, and "../x.bin" becomes /work/x.bin, which lies
    // outside the project for the next check to judge.
    const fs::path target = (fs::path(*workspace) / path).lexically_normal();
    if (auto inside = ms::inside_project(*workspace, target); !inside) return inside.error();
    return target;
}

namespace {

// A save replaces a descriptor set, never another file (a collection, a script) that a mistyped
// or hostile `saveTo` names.
ms::Result<void> replaceable_by_descriptor_set(const fs::path& path) {
    // A file that exists but cannot be read within the size limit is refused too, since its
    // content could not be judged.
    auto existing = ms::read_named_file_if_present(path, ms::max_descriptor_set_bytes);
    if (!existing) return ms::cannot_save_over(path, existing.error().message);
    // A missing file and an empty one hold nothing to lose, so both may be written.
    if (!*existing || (*existing)->empty()) return {};
    // The test is the content, not the file extension: the bytes must build a descriptor pool.
    if (!engine::protocol::grpc::pool_from_descriptor_set_bytes(**existing))
        return ms::cannot_save_over(path, "it is not a descriptor set");
    return {};
}

}  // namespace

// The strings and args are taken by value because the coroutine suspends while the server answers,
// and references to a caller's temporaries could dangle by then. The engine is a reference and has
// to outlive the call.
asio::awaitable<ms::Result<ms::Json>> grpc_reflect(engine::Engine& engine, std::string target, SchemaProbeArgs args,
                                                   std::optional<std::string> save_to) {
    Probe probe = probe_of(engine, args, ms::Protocol::Grpc, std::move(target));
    // The engine's reflection replaces the cached pool of this target, so later calls see the
    // methods the server has now.
    auto reflected = co_await engine.reflect_grpc(std::move(probe.request), std::move(probe.environment),
                                                  std::move(probe.context), std::move(probe.layers));
    if (!reflected) co_return std::move(reflected).error().to_error();
    ms::Json out = ms::Json::object();
    out["version"] = std::string(reflected->version);
    // The JSON writer takes a whole descriptor, so a temporary one is built around the services
    // and just that part of its output is kept.
    out["services"] =
        engine::protocol::grpc::write_json(engine::protocol::grpc::GrpcDescriptor{reflected->services})["services"];
    // The target is placed and its present content judged before any folder is created, so a
    // refused save leaves the disk as it was. A failure in this block fails the whole command, and
    // the services already found are not returned.
    if (save_to) {
        auto path = save_target(*save_to, args.workspaceDir);
        if (!path) co_return std::move(path).error();
        if (auto replaceable = replaceable_by_descriptor_set(*path); !replaceable) co_return replaceable.error();
        std::error_code ec;
        // An existing folder is no error here; ec is set when a folder is missing and cannot be
        // made.
        if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
        if (ec) co_return ms::Error(os_error(ec));
        if (auto written = ms::write_file_atomic(*path, reflected->descriptor_set); !written) {
            co_return written.error();
        }
        // The answer repeats the path as it was asked for, so a relative "out/api.bin" comes back
        // relative rather than joined to the workspace.
        out["savedPath"] = *save_to;
    }
    co_return out;
}

asio::awaitable<ms::Result<ms::Json>> graphql_introspect(engine::Engine& engine, std::string url,
                                                         SchemaProbeArgs args) {
    // The URL is copied, not moved, because the projection below names it as the source of the
    // schema.
    Probe probe = probe_of(engine, args, ms::Protocol::Graphql, url);
    auto introspected = co_await engine.introspect_graphql(std::move(probe.request), std::move(probe.environment),
                                                           std::move(probe.context), std::move(probe.routes),
                                                           std::move(probe.layers));
    if (!introspected) co_return std::move(introspected).error().to_error();
    ms::Json out = ms::Json::object();
    out["schema"] = engine::introspect::write_json(introspected.value());
    // The projection goes through the same contract writer that resolve_schema and
    // schema_of_document use, beside the full introspection result above.
    out["projection"] = contract::write_json(contract::ResolvedSchema::from_graphql(introspected.value(), url));
    co_return out;
}

asio::awaitable<ms::Result<ms::Json>> mcp_list_tools(engine::Engine& engine, std::string url, SchemaProbeArgs args) {
    // As with GraphQL, the URL is copied into the probe since the projection needs it again.
    Probe probe = probe_of(engine, args, ms::Protocol::Mcp, url);
    auto listed = co_await engine.list_mcp_tools(std::move(probe.request), std::move(probe.environment),
                                                 std::move(probe.context), std::move(probe.routes),
                                                 std::move(probe.layers));
    if (!listed) co_return std::move(listed).error().to_error();
    ms::Json out = ms::Json::object();
    out["tools"] = engine::protocol::mcp::write_json(listed.value());
    out["projection"] = contract::write_json(contract::ResolvedSchema::from_mcp(listed.value(), url));
    co_return out;
}

namespace {

// Shared body of the command and of the plain function. A null runtime is allowed and leaves
// heavy_work at its default; otherwise heavy work is given the runtime's blocking executor.
asio::awaitable<ms::Result<ms::Json>> resolve_schema_on(engine::Engine& engine, SchemaSourceArgs source,
                                                        SchemaProbeArgs args, Runtime* runtime) {
    // The probe takes a copy of the location as the caller wrote it. It has to come before the
    // block below rewrites the location and before spec_source moves it away.
    Probe probe = probe_of(engine, args, probe_protocol(source.kind), source.location);
    engine::spec::LoadOptions openapi;
    if (runtime != nullptr) openapi.heavy_work = runtime->blocking();
    // A description in a file is placed and bounded as any spec the page loads; the other kinds
    // name a server, never a file.
    const bool description = source.kind.value_or(ms::SpecSourceKind::Openapi) == ms::SpecSourceKind::Openapi;
    // An OpenAPI location that is not a URL is a file. It is replaced by the placed location, and
    // the folder found for it becomes the limit for the files the document may draw in.
    if (description && !engine::spec::is_url(source.location)) {
        auto within = spec::reference_folder(source.location, args.workspaceDir);
        if (!within) co_return std::move(within).error();
        source.location = std::move(within->location);
        openapi.limits.files_within = std::move(within->folder);
        openapi.limits.files_within_name = within->name;
    }
    // Built after the placement so that it carries the rewritten location. The kind is passed as
    // given, so an absent one stays absent for the engine.
    ms::SpecSource spec_source{std::move(source.name), std::move(source.location), source.kind,
                               source.pollIntervalSecs, std::nullopt};
    auto resolved = co_await engine.resolve_schema(std::move(spec_source), std::move(probe.environment),
                                                   std::move(probe.context), std::move(probe.routes),
                                                   std::move(probe.layers), std::move(probe.request),
                                                   std::move(openapi));
    if (!resolved) co_return std::move(resolved).error().to_error();
    co_return contract::write_json(resolved.value());
}

// Exists because the command table hands over a Runtime reference, while the public resolve_schema
// has no such parameter.
asio::awaitable<ms::Result<ms::Json>> resolve_schema_command(engine::Engine& engine, SchemaSourceArgs source,
                                                             SchemaProbeArgs args, Runtime& runtime) {
    co_return co_await resolve_schema_on(engine, std::move(source), std::move(args), &runtime);
}

}  // namespace

asio::awaitable<ms::Result<ms::Json>> resolve_schema(engine::Engine& engine, SchemaSourceArgs source,
                                                     SchemaProbeArgs args) {
    co_return co_await resolve_schema_on(engine, std::move(source), std::move(args), nullptr);
}

// Needs no engine and no network: the document is already parsed. The original JSON is passed
// along with the resolved form, so it has to live until the projection is made.
ms::Result<ms::Json> schema_of_document(const ms::Json& document, const std::string& source) {
    auto resolved = engine::spec::resolve_spec_document(document);
    if (!resolved) return resolved.error().to_error();
    return contract::write_json(contract::ResolvedSchema::from_openapi(resolved.value(), source, &document));
}

// The order of the arguments is the direction of the comparison; both snapshots are consumed.
ms::Json diff_schemas(SchemaSnapshot before, SchemaSnapshot after) {
    return contract::write_json(contract::diff_schemas(to_resolved(std::move(before)), to_resolved(std::move(after))));
}

ms::Result<ms::Json> grpc_describe_descriptor_set(const engine::Engine& engine, const std::string& path,
                                                  const std::optional<std::string>& workspace_dir) {
    // The path is settled against the workspace first, and a path that cannot be placed ends the
    // call before anything is described.
    auto placed = request::descriptor_file(engine, path, workspace_dir);
    if (!placed) return std::move(placed).error();
    auto described = engine::protocol::grpc::describe_descriptor_set(*placed);
    if (!described) return described.error().to_error();
    return engine::protocol::grpc::write_json(described.value());
}

// The entries after each function fill its parameters in order, so a changed signature needs the
// same change here. The key strings are the page's names: "saveTo" feeds save_to.
void register_commands(CommandTable& table) {
    table.async("grpc_reflect", grpc_reflect, state<engine::Engine>, key<std::string>("target"),
                key<SchemaProbeArgs>("args"), key<std::optional<std::string>>("saveTo"));
    table.sync("grpc_describe_descriptor_set", grpc_describe_descriptor_set, state<engine::Engine>,
               key<std::string>("path"), key<std::optional<std::string>>("workspaceDir"));
    table.async("graphql_introspect", graphql_introspect, state<engine::Engine>, key<std::string>("url"),
                key<SchemaProbeArgs>("args"));
    table.async("mcp_list_tools", mcp_list_tools, state<engine::Engine>, key<std::string>("url"),
                key<SchemaProbeArgs>("args"));
    // Registers the wrapper rather than resolve_schema, so that the runtime handle reaches the
    // loader.
    table.async("resolve_schema", resolve_schema_command, state<engine::Engine>, key<SchemaSourceArgs>("source"),
                key<SchemaProbeArgs>("args"), runtime_handle);
    table.sync("schema_of_document", schema_of_document, key<ms::Json>("document"), key<std::string>("source"));
    table.sync("diff_schemas", diff_schemas, key<SchemaSnapshot>("before"), key<SchemaSnapshot>("after"));
}

}  // namespace morvane::desktop::commands::schemas
