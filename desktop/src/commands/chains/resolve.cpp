/*
 * Turns the request nodes of a chain into concrete requests before a run, or refuses the chain
 * with the first problem found. A node carries its request inline or points to a collection file
 * and a request name in it. Either way the request passes check_chainable before it is added to
 * the result. Collections and proto descriptions are cached for the length of one resolve call, so
 * nodes that share a file also share one reading of it.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/atomic_file.hpp>
#include <morvane/schema/collection_file.hpp>
#include <morvane/schema/named_file.hpp>

#include "commands/chains/chains.hpp"
#include "commands/request/prepare.hpp"

namespace morvane::desktop::commands::chains {

namespace {

using schema::Error;

// A relative path is joined to the workspace: "api/users.yaml" in "/work" becomes
// "/work/api/users.yaml". An absolute path, or any path when there is no workspace, is returned as
// given. The result is also the cache key and appears in messages.
std::string collection_path(const std::string& collection, const std::optional<std::string>& workspace_dir) {
    const std::filesystem::path given(collection);
    if (given.is_absolute() || !workspace_dir) return collection;
    return engine::utf8_lossy((std::filesystem::path(*workspace_dir) / given).string());
}

schema::Result<schema::Collection> read_collection(const std::string& path,
                                                   const std::optional<std::string>& workspace_dir) {
    // Without a workspace the file's own folder stands in as the project root for the containment
    // check.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    auto inside = schema::inside_project(workspace_dir ? std::filesystem::path(*workspace_dir) : folder, path);
    if (!inside) return std::move(inside).error();
    // The read has a size limit, so an oversized file gives an error and is not loaded whole.
    auto text = schema::read_named_file(path, schema::max_collection_file_bytes);
    if (!text) return Error::format("cannot read collection {}: {}", path, text.error().message);
    auto collection = schema::from_yaml(*text);
    if (!collection) return Error::format("invalid collection {}: {}", path, collection.error().message);
    return collection;
}

}  // namespace

// Returns the describer that resolve_requests uses by default. It is passed as a function so that
// a caller can supply another source of descriptions.
DescribeProto grpc_describer() {
    return [](const std::string& path) -> std::optional<std::vector<StreamingMethod>> {
        auto descriptor = engine::protocol::grpc::describe_proto(path);
        if (!descriptor) return std::nullopt;
        std::vector<StreamingMethod> methods;
        for (const auto& service : descriptor->services) {
            for (const auto& method : service.methods) {
                // Streaming in either direction counts, so a client-streaming, server-streaming or
                // bidirectional method is marked the same way.
                methods.push_back({service.name, method.name, method.clientStreaming || method.serverStreaming});
            }
        }
        return methods;
    };
}

// Succeeds when the request may run as a chain node. Websocket and LangGraph are refused outright,
// gRPC is examined further, and other protocols pass. A gRPC request is refused when its files
// break the file rule or its method is known to stream.
schema::Result<void> check_chainable(const schema::ChainNode& node, const schema::Request& request,
                                     const std::optional<std::string>& workspace_dir, const schema::PickedFile& picked,
                                     DescriptorCache& descriptors, const DescribeProto& describe) {
    const std::string label = fmt::format("node \"{}\" ({})", node.id, request.name);
    switch (request.protocol) {
    case schema::Protocol::Websocket: return Error::format("{}: websocket requests can't run in chains yet", label);
    case schema::Protocol::Langgraph:
        return Error::format("{}: LangGraph (streaming) requests can't run in chains yet", label);
    case schema::Protocol::Grpc: break;
    default: return {};
    }
    if (!request.grpc) return {};
    // Checked here too, so that no earlier node has sent before a later one is refused.
    schema::Request placed = request;
    std::optional<std::filesystem::path> workspace;
    if (workspace_dir) workspace = *workspace_dir;
    if (auto refused = engine::place_grpc_descriptor_files(placed, workspace, picked))
        return Error::format("{}: {}", label, refused->display());
    // Without a proto file there is nothing to describe here, so streaming cannot be ruled out and
    // the request passes.
    if (!placed.grpc->protoPath) return {};
    const std::string& path = *placed.grpc->protoPath;
    // Keyed by the placed path. A failed description is stored too, as nullopt, so a proto that
    // cannot be read is tried once and not again for every node that uses it.
    auto cached = descriptors.find(path);
    if (cached == descriptors.end()) cached = descriptors.emplace(path, describe(path)).first;
    // An unknown description is not a refusal; only a method found to be streaming is.
    if (!cached->second) return {};
    for (const StreamingMethod& method : *cached->second) {
        if (method.service == request.grpc->service && method.method == request.grpc->method && method.streams) {
            return Error::format("{}: streaming gRPC method {}/{} can't run in chains yet", label, method.service,
                                 method.method);
        }
    }
    return {};
}

// Walks the nodes in chain order and returns either a request for every request node or an error,
// never a partial set. Nodes of other kinds are skipped and have no entry in the result.
schema::Result<engine::chain::ResolvedRequests> resolve_requests(const schema::Chain& chain,
                                                                 const std::optional<std::string>& workspace_dir,
                                                                 const schema::PickedFile& picked,
                                                                 const DescribeProto& describe) {
    engine::chain::ResolvedRequests resolved;
    std::map<std::string, schema::Collection> collections;
    DescriptorCache descriptors;
    for (const schema::ChainNode& node : chain.nodes) {
        if (node.type != schema::ChainNodeKind::Request) continue;
        if (!node.request) return Error::format("request node '{}' has no request reference", node.id);
        const schema::ChainRequestRef& ref = *node.request;
        // An inline request takes precedence: if the node also names a collection, that reference
        // is not read.
        if (ref.inlineRequest) {
            if (auto ok = check_chainable(node, *ref.inlineRequest, workspace_dir, picked, descriptors, describe); !ok) return ok.error();
            resolved.insert_or_assign(node.id, *ref.inlineRequest);
            continue;
        }
        // Both parts are needed, since the name is only looked up inside the given collection.
        if (!ref.collection || !ref.name) {
            return Error::format("request node '{}' must reference a collection + request name (or be inline)", node.id);
        }
        const std::string path = collection_path(*ref.collection, workspace_dir);
        auto found = collections.find(path);
        // Each path is read at most once per call, so two nodes that use the same collection see
        // the same content even if the file changes meanwhile.
        if (found == collections.end()) {
            auto collection = read_collection(path, workspace_dir);
            if (!collection) return std::move(collection).error();
            found = collections.emplace(path, std::move(collection).value()).first;
        }
        const auto& requests = found->second.requests;
        // Names are compared exactly, including case. If a collection holds the same name twice,
        // the first one is used.
        const auto request = std::find_if(requests.begin(), requests.end(),
                                          [&](const schema::Request& r) { return r.name == *ref.name; });
        if (request == requests.end()) {
            return Error::format("request '{}' not found in {} (chain node '{}')", *ref.name, path, node.id);
        }
        if (auto ok = check_chainable(node, *request, workspace_dir, picked, descriptors, describe); !ok) return ok.error();
        // The result is keyed by node id, so if two nodes had the same id the later one would
        // replace the earlier.
        resolved.insert_or_assign(node.id, *request);
    }
    return resolved;
}

}  // namespace morvane::desktop::commands::chains
