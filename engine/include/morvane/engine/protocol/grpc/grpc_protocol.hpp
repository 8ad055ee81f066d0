#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/http/client.hpp>
#include <morvane/engine/protocol/mod/duplex.hpp>
#include <morvane/engine/protocol/protocol_handler.hpp>
#include <morvane/schema/grpc_call.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/text_map.hpp>

// The gRPC and protobuf headers stay in the module's own sources: they are heavy to compile.
namespace morvane::engine::protocol::grpc {

// A linked descriptor pool with the message factory its dynamic messages come from. Shared,
// never copied; defined in the module's sources.
struct Pool;
using PoolPtr = std::shared_ptr<const Pool>;

struct GrpcTarget {
    std::string uri;   // absolute, scheme http or https
    std::string host;  // without the brackets of an IPv6 literal
    bool tls = false;
    bool operator==(const GrpcTarget&) const = default;
};

EngineResult<GrpcTarget> grpc_target(std::string_view url);

// Whether a proxy's exemption list covers the host: "*", IP addresses and CIDR blocks, and
// domain names covering their subdomains.
bool no_proxy_covers(std::string_view no_proxy, std::string_view host);

// A client certificate chain and its key, PEM.
struct GrpcIdentity {
    std::string cert_chain;
    std::string key;
};
EngineResult<std::optional<GrpcIdentity>> grpc_identity(const std::optional<schema::TlsSettings>& tls,
                                                        const schema::TextMap& secrets);

// The "grpc-timeout" value for a timeout: the finest unit whose count has at most 8 digits.
std::string grpc_timeout_text(std::uint64_t timeout_ms);

// What a header map becomes as call metadata: lower-case legal names, no "-bin" names, only
// printable ASCII in values; of names equal after lower-casing the later one wins.
schema::TextMap call_metadata(const schema::TextMap& headers);

// Refuses, naming the header, a value with a tab or a byte of 0x80 or above: the user meant it
// to be sent, and text metadata cannot carry it.
EngineResult<bool> check_call_metadata(const std::optional<schema::TextMap>& headers);

// The name of a status code, "Ok" to "Unauthenticated".
std::string_view status_code_name(int code);

// Two-space pretty JSON without a final line break.
std::string pretty_json(const schema::Json& value);

std::string cache_key(schema::GrpcDescriptorSource kind, std::string_view location);

// A .proto file's imports are looked up beside it and may lead anywhere inside `project` (links
// included); without a project, nowhere above the file's own folder.
EngineResult<PoolPtr> compile_pool(const std::string& path, const std::optional<std::filesystem::path>& project = {});
EngineResult<PoolPtr> pool_from_descriptor_set_file(const std::string& path);
EngineResult<PoolPtr> pool_from_descriptor_set_bytes(std::string_view bytes);

struct HttpBinding {
    std::string verb;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> responseBody;
    bool operator==(const HttpBinding&) const = default;
};

struct GrpcMethod {
    std::string name;
    std::string inputType;
    std::string outputType;
    bool clientStreaming = false;
    bool serverStreaming = false;
    std::string inputTemplate;
    std::vector<HttpBinding> http;
};

struct GrpcService {
    std::string name;
    std::vector<GrpcMethod> methods;
};

struct GrpcDescriptor {
    std::vector<GrpcService> services;
};

std::vector<GrpcService> describe_pool(const PoolPtr& pool);
EngineResult<GrpcDescriptor> describe_proto(const std::string& path,
                                            const std::optional<std::filesystem::path>& project = {});
EngineResult<GrpcDescriptor> describe_descriptor_set(const std::string& path);

schema::Json write_json(const HttpBinding& binding);
schema::Json write_json(const GrpcDescriptor& descriptor);

// The result of a reflection poll: a FileDescriptorSet and the protocol version that answered.
struct Reflected {
    std::string descriptor_set;
    std::string_view version;  // "v1" or "v1alpha"

    EngineResult<PoolPtr> pool() const;
};

struct GrpcReflection {
    std::vector<GrpcService> services;
    std::string descriptor_set;
    std::string_view version;
};

// How long a reflection poll waits for its server when the send sets no timeout.
inline constexpr std::chrono::milliseconds default_reflection_wait{30'000};

// How long a unary call or reflection poll without a timeout waits for its response headers to
// be complete where what its connection receives cannot be read: elsewhere the bytes it receives
// bound it, not the time, as many servers send their headers only with their first message. A
// stream is never held to it.
inline constexpr std::chrono::milliseconds default_header_wait{30'000};

boost::asio::awaitable<EngineResult<Reflected>> reflect_server(
    GrpcTarget target, schema::TextMap headers, HandlerContext context,
    std::chrono::milliseconds wait_without_timeout = default_reflection_wait,
    std::chrono::milliseconds header_wait = default_header_wait);

// The engine's gRPC handler: one unary call per send on a fresh channel, with descriptor pools
// cached per source for the life of the process.
class GrpcProtocol final : public ProtocolHandler {
public:
    explicit GrpcProtocol(http::TrustStoreLocation trust = {});
    ~GrpcProtocol() override;

    boost::asio::awaitable<EngineResult<EngineResponse>> send(schema::Request request) override;
    boost::asio::awaitable<EngineResult<EngineResponse>> send_with(schema::Request request,
                                                                   HandlerContext context) override;
    void set_options(settings::SendOptions options);
    settings::EffectiveSettings unlayered(const std::optional<schema::SendSettings>& request_settings) const;

    boost::asio::awaitable<EngineResult<PoolPtr>> pool_for_call(schema::GrpcCall call, std::string target,
                                                                schema::TextMap headers, HandlerContext context);
    EngineResult<PoolPtr> pool_for(const std::string& proto_path,
                                   const std::optional<std::filesystem::path>& project = {});

    // A method that streams in either direction, opened as a session; unary methods are refused.
    boost::asio::awaitable<EngineResult<DuplexOpened>> open_stream_with(schema::Request request,
                                                                        HandlerContext context);

    // A fresh poll of the request's target whose pool replaces the cached reflection pool.
    boost::asio::awaitable<EngineResult<GrpcReflection>> reflect(schema::Request request, HandlerContext context);

    // The bound of a reflection poll under a send without a timeout, for a shorter one than
    // the default.
    void set_reflection_wait(std::chrono::milliseconds wait) { reflection_wait_ = wait; }
    // The time bound on response headers under a send without a timeout where the connection
    // cannot be read, for a shorter one than the default.
    void set_header_wait(std::chrono::milliseconds wait) { header_wait_ = wait; }

private:
    struct CacheEntry;
    void store(const std::string& key, std::shared_ptr<const CacheEntry> entry);
    // The library's threads (one per core) start with the first call that needs them, not with
    // the engine: most runs make none.
    void hold_runtime_once();

    // First, so it goes last: the gRPC library's runtime, kept between calls.
    std::shared_ptr<void> runtime_;
    std::once_flag runtime_once_;
    http::TrustStoreLocation trust_;
    mutable std::shared_mutex options_mutex_;
    settings::SendOptions options_;
    std::mutex cache_mutex_;
    std::map<std::string, std::shared_ptr<const CacheEntry>, std::less<>> cache_;
    std::chrono::milliseconds reflection_wait_ = default_reflection_wait;
    std::chrono::milliseconds header_wait_ = default_header_wait;
};

}  // namespace morvane::engine::protocol::grpc
