/*
 * Holds the argument and snapshot types of the schema commands, the functions that take them, and
 * the tables that tie their members to JSON keys. Incoming JSON is read through a fields_of table
 * into a struct, which a command then consumes. SchemaProbeArgs goes with the probes of servers
 * and SchemaSourceArgs names what to resolve, while SchemaSnapshot carries a schema back for
 * comparison through to_resolved. A new member therefore needs an entry in its table as well, and
 * a new snapshot member also needs a place in to_resolved.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/contract/schema.hpp>
#include <morvane/engine/engine.hpp>

#include "commands/request/args.hpp"
#include "morvane/schema/auth_inject.hpp"
#include "morvane/schema/environment.hpp"
#include "morvane/schema/inline_auth.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/send_settings.hpp"
#include "morvane/schema/spec_source.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::desktop {
// A declaration is enough, as the table is used here only by reference.
class CommandTable;
}

// The schema probes of live servers, schema source resolution, and the snapshot commands over
// schemas the page already holds. Not `commands::schema`: inside `commands` that name would hide
// `morvane::schema` from every header read after this one.
namespace morvane::desktop::commands::schemas {

namespace ms = morvane::schema;

// What a probe carries of a send: headers, variables, auth, project, route and settings.
struct SchemaProbeArgs {
    ms::TextMap headers;
    ms::TextMap envVariables;
    // The five auth members are handed together to auth_ref_of, which makes one reference of them;
    // the probe code itself does not choose between a named provider and inline auth.
    std::optional<std::string> authProvider;
    std::optional<std::string> authSender;
    std::optional<std::string> authOrg;
    std::optional<ms::AuthInject> authInject;
    std::optional<ms::InlineAuth> authInline;
    // Says where auth providers and route matchers are loaded from, and is the base for relative
    // save and file paths. Absent means that no project is open.
    std::optional<std::string> workspaceDir;
    // Passed on when the secrets of the probe's request are looked up.
    std::optional<std::string> projectId;
    // Decides whether the probe is routed: without it the next two members are ignored.
    std::optional<std::string> routeMatcher;
    std::optional<std::string> routeUpstream;
    std::optional<std::string> routeGatewayUrl;
    // These settings become part of the request itself, whereas sendSettings travels beside the
    // request as layers and falls back to default layers when absent.
    std::optional<ms::SendSettings> settings;
    std::optional<request::SettingsLayers> sendSettings;

    // The record is left as it is.
    ms::Request request(ms::Protocol protocol, std::string url) const;
    ms::Environment environment() const;
};

// Describes one schema source, apart from the SchemaProbeArgs that say how to reach it.
struct SchemaSourceArgs {
    std::string name;
    // A URL or, for an OpenAPI source alone, possibly a file path. The other kinds name a server.
    std::string location;
    // Absent counts as OpenAPI, both for the probe's protocol and for the file handling.
    std::optional<ms::SpecSourceKind> kind;
    std::optional<std::uint32_t> pollIntervalSecs;
};

// The page's copy of a normalised schema, read back without sorting or merging anything.
struct SchemaFieldIn {
    std::string path;
    std::string typeName;
    // The flags may be missing from the JSON and then read as false.
    bool required = false;
    bool nullable = false;
    bool deprecated = false;
};

// Mirrors the engine's operation member by member, and to_resolved fills that type by position
// from this one.
struct SchemaOperationIn {
    std::string id;
    std::optional<std::string> group;
    std::optional<std::string> summary;
    std::optional<std::string> shape;
    bool deprecated = false;
    bool internal = false;
    std::vector<SchemaFieldIn> inputs;
    std::vector<SchemaFieldIn> outputs;
    // Both cut marks are carried over unchanged, and an absent one stays absent in the engine's
    // type.
    std::optional<std::size_t> inputsCutAt;
    std::optional<std::size_t> outputsCutAt;
};

// One side of a diff_schemas call.
struct SchemaSnapshot {
    // The initial value keeps the member defined before reading; the table below does not mark
    // "kind" with_default, unlike "warnings".
    engine::contract::SchemaKind kind = engine::contract::SchemaKind::openapi;
    std::string source;
    std::vector<SchemaOperationIn> operations;
    std::vector<std::string> warnings;
};

// Takes the snapshot by value and moves its strings out, so pass it with std::move when the
// original is no longer needed.
engine::contract::ResolvedSchema to_resolved(SchemaSnapshot snapshot);

// Where a descriptor set asked for by `saveTo` goes: a relative path inside the workspace,
// symbolic links included; an absolute path as the user's save dialog gave it.
ms::Result<std::filesystem::path> save_target(const std::string& save_to, const std::optional<std::string>& workspace);

// The probes return lazy Asio coroutines: nothing runs until the result is awaited or spawned, and
// the engine must live until it has finished.
boost::asio::awaitable<ms::Result<ms::Json>> grpc_reflect(engine::Engine& engine, std::string target,
                                                          SchemaProbeArgs args, std::optional<std::string> save_to);
boost::asio::awaitable<ms::Result<ms::Json>> graphql_introspect(engine::Engine& engine, std::string url,
                                                                SchemaProbeArgs args);
boost::asio::awaitable<ms::Result<ms::Json>> mcp_list_tools(engine::Engine& engine, std::string url,
                                                            SchemaProbeArgs args);
// For callers without a Runtime; the registered command shares its body but supplies one for heavy
// work.
boost::asio::awaitable<ms::Result<ms::Json>> resolve_schema(engine::Engine& engine, SchemaSourceArgs source,
                                                            SchemaProbeArgs args);

// This function and the two after it finish before they return, since none of them waits for a
// server.
ms::Result<ms::Json> schema_of_document(const ms::Json& document, const std::string& source);
ms::Json diff_schemas(SchemaSnapshot before, SchemaSnapshot after);
ms::Result<ms::Json> grpc_describe_descriptor_set(const engine::Engine& engine, const std::string& path,
                                                  const std::optional<std::string>& workspace_dir);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::schemas

namespace morvane::schema {

// The strings are the keys in the page's JSON, so renaming a member is free while renaming a
// string breaks callers. Missing headers or envVariables read as empty maps, and skipping_unknown
// lets the page send keys that this struct lacks.
template <>
inline constexpr auto fields_of<desktop::commands::schemas::SchemaProbeArgs> = record("SchemaProbeArgs",
    field("headers", &desktop::commands::schemas::SchemaProbeArgs::headers, with_default),
    field("envVariables", &desktop::commands::schemas::SchemaProbeArgs::envVariables, with_default),
    field("authProvider", &desktop::commands::schemas::SchemaProbeArgs::authProvider),
    field("authSender", &desktop::commands::schemas::SchemaProbeArgs::authSender),
    field("authOrg", &desktop::commands::schemas::SchemaProbeArgs::authOrg),
    field("authInject", &desktop::commands::schemas::SchemaProbeArgs::authInject),
    field("authInline", &desktop::commands::schemas::SchemaProbeArgs::authInline),
    field("workspaceDir", &desktop::commands::schemas::SchemaProbeArgs::workspaceDir),
    field("projectId", &desktop::commands::schemas::SchemaProbeArgs::projectId),
    field("routeMatcher", &desktop::commands::schemas::SchemaProbeArgs::routeMatcher),
    field("routeUpstream", &desktop::commands::schemas::SchemaProbeArgs::routeUpstream),
    field("routeGatewayUrl", &desktop::commands::schemas::SchemaProbeArgs::routeGatewayUrl),
    field("settings", &desktop::commands::schemas::SchemaProbeArgs::settings),
    field("sendSettings", &desktop::commands::schemas::SchemaProbeArgs::sendSettings)).skipping_unknown();

// Name and location carry no with_default, as a source cannot be resolved without them; the other
// two members are optional by type.
template <>
inline constexpr auto fields_of<desktop::commands::schemas::SchemaSourceArgs> = record("SchemaSourceArgs",
    field("name", &desktop::commands::schemas::SchemaSourceArgs::name),
    field("location", &desktop::commands::schemas::SchemaSourceArgs::location),
    field("kind", &desktop::commands::schemas::SchemaSourceArgs::kind),
    field("pollIntervalSecs", &desktop::commands::schemas::SchemaSourceArgs::pollIntervalSecs)).skipping_unknown();

// This table has to precede the one for operations in meaning, not in text: an operation's inputs
// and outputs are read field by field through it.
template <>
inline constexpr auto fields_of<desktop::commands::schemas::SchemaFieldIn> = record("SchemaFieldIn",
    field("path", &desktop::commands::schemas::SchemaFieldIn::path),
    field("typeName", &desktop::commands::schemas::SchemaFieldIn::typeName),
    field("required", &desktop::commands::schemas::SchemaFieldIn::required, with_default),
    field("nullable", &desktop::commands::schemas::SchemaFieldIn::nullable, with_default),
    field("deprecated", &desktop::commands::schemas::SchemaFieldIn::deprecated, with_default)).skipping_unknown();

// An operation without inputs or outputs may leave the lists out, and they read as empty.
template <>
inline constexpr auto fields_of<desktop::commands::schemas::SchemaOperationIn> = record("SchemaOperationIn",
    field("id", &desktop::commands::schemas::SchemaOperationIn::id),
    field("group", &desktop::commands::schemas::SchemaOperationIn::group),
    field("summary", &desktop::commands::schemas::SchemaOperationIn::summary),
    field("shape", &desktop::commands::schemas::SchemaOperationIn::shape),
    field("deprecated", &desktop::commands::schemas::SchemaOperationIn::deprecated, with_default),
    field("internal", &desktop::commands::schemas::SchemaOperationIn::internal, with_default),
    field("inputs", &desktop::commands::schemas::SchemaOperationIn::inputs, with_default),
    field("outputs", &desktop::commands::schemas::SchemaOperationIn::outputs, with_default),
    field("inputsCutAt", &desktop::commands::schemas::SchemaOperationIn::inputsCutAt),
    field("outputsCutAt", &desktop::commands::schemas::SchemaOperationIn::outputsCutAt)).skipping_unknown();

// The operations list has no default, so an empty schema is sent as an empty list, whereas
// warnings may be left out.
template <>
inline constexpr auto fields_of<desktop::commands::schemas::SchemaSnapshot> = record("SchemaSnapshot",
    field("kind", &desktop::commands::schemas::SchemaSnapshot::kind),
    field("source", &desktop::commands::schemas::SchemaSnapshot::source),
    field("operations", &desktop::commands::schemas::SchemaSnapshot::operations),
    field("warnings", &desktop::commands::schemas::SchemaSnapshot::warnings, with_default)).skipping_unknown();

}  // namespace morvane::schema
