#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <morvane/engine/engine.hpp>

#include "commands/request/args.hpp"
#include "morvane/schema/auth_provider.hpp"
#include "morvane/schema/auth_ref.hpp"
#include "morvane/schema/environment.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/route_matcher.hpp"

namespace morvane::desktop::commands::request {

// A request ready for the engine, with what the project lends it.
struct PreparedSend {
    schema::Request request;
    schema::Environment environment;
    std::vector<schema::AuthProvider> providers;
    std::vector<schema::RouteMatcher> routes;
    std::optional<std::string> workspace_dir;
    std::optional<std::string> project_id;
    schema::TextMap secrets;

    // The auth context the engine takes: providers, secrets and the workspace folder.
    engine::SendCtx context() const;
    // The same, the providers and secrets moved out: for a send that reads them no more.
    engine::SendCtx take_context();
};

struct ProjectDocuments {
    std::vector<schema::AuthProvider> providers;
    std::vector<schema::RouteMatcher> routes;
};

// The ad-hoc request of send_request and the streaming send; fails only on the method.
schema::Result<PreparedSend> prepare_send(SendArgs& args);

std::optional<schema::AuthRef> auth_ref_of(std::optional<std::string> provider, std::optional<std::string> sender,
                                           std::optional<std::string> org, std::optional<schema::AuthInject> inject,
                                           std::optional<schema::InlineAuth> inline_auth);

// The project's auth providers and route matchers; none without a project folder.
ProjectDocuments load_auth_and_routes(const std::optional<std::string>& workspace_dir);

// The names of the secrets a send of `request` reads, whether it is sent alone, as a chain step or
// as a pipeline step: those its auth provider lists, those its inline auth names, and those its
// effective TLS and proxy settings, its hooks and its tests name.
std::vector<std::string> request_secret_names(const engine::Engine& engine, const schema::Request& request,
                                              const SettingsLayers& layers,
                                              const std::vector<schema::AuthProvider>& providers,
                                              const std::optional<std::string>& workspace_dir);

// The named secrets of the project; none without a project.
schema::TextMap read_project_secrets(const std::optional<std::string>& project_id, std::vector<std::string> names);

// The secrets above, read from the project's store.
schema::TextMap request_secrets(const engine::Engine& engine, const schema::Request& request,
                                const SettingsLayers& layers, const std::vector<schema::AuthProvider>& providers,
                                const std::optional<std::string>& workspace_dir,
                                const std::optional<std::string>& project_id);

// A .proto or descriptor set the page or a document names, placed by the send's file rule.
schema::Result<std::string> descriptor_file(const engine::Engine& engine, const std::string& named,
                                            const std::optional<std::string>& workspace_dir);

// The call of a gRPC request a command builds from its arguments; the engine places its files.
template <class Args>
schema::GrpcCall grpc_call_of(Args& args) {
    schema::GrpcCall call;
    call.descriptorSource = args.descriptorSource;
    call.protoPath = std::move(args.protoPath);
    call.descriptorSetPath = std::move(args.descriptorSetPath);
    call.service = std::move(args.service);
    call.method = std::move(args.grpcMethod);
    call.message = std::move(args.message);
    return call;
}

// The family's common preparation around a request built by the command itself: the auth
// reference, the route binding, the environment and the project's documents.
PreparedSend prepare_built(schema::Request request, SendArgs& args);

}  // namespace morvane::desktop::commands::request
