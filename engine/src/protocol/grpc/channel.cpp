#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <morvane/engine/header_check.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/engine/url_reader.hpp>
#include <morvane/schema/named_file.hpp>

#include "protocol/grpc/internal.hpp"

// The library's shared event engine, alive while anyone holds it. Its header is not installed;
// the function is exported.
namespace grpc_event_engine::experimental {
std::shared_ptr<EventEngine> GetDefaultEventEngine();
}

namespace morvane::engine::protocol::grpc {

namespace {

using schema::Result;

// The library's default TCP reads size each read by an estimate of the connection's past reads
// that has no upper bound and is cast to int: a server that floods frames flow control does not
// count (empty DATA, PING, SETTINGS) for long enough drives it past 2 GiB, the size comes out
// negative, nothing is allocated, and the library's check on the empty read buffer aborts the
// process. Its other read path takes each read's size from the chunk bounds set on the channel
// (max_read_bytes), never empty. The library reads its switches from the environment once, when
// it first starts; set at load time, before any thread or anything that could start it, and
// after any switches already there so that this one holds.
[[maybe_unused]] const bool grpc_reads_bounded_by_chunks = [] {
    const std::string off = "-tcp_read_chunks";
    const char* set = std::getenv("GRPC_EXPERIMENTS");
    const std::string before = set ? set : "";
    if (before.ends_with(off)) return true;  // a process this one started
    return ::setenv("GRPC_EXPERIMENTS", (before.empty() ? off : before + "," + off).c_str(), 1) == 0;
}();

EngineError setup_error(std::string message) { return EngineError(EngineError::Transport{std::move(message)}); }

std::optional<std::array<unsigned char, 16>> parse_ip(std::string_view text, int& bits) {
    std::array<unsigned char, 16> bytes{};
    const std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), bytes.data() + 12) == 1) {
        bytes[10] = bytes[11] = 0xff;
        bits = 32;
        return bytes;
    }
    if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) {
        bits = 128;
        return bytes;
    }
    return std::nullopt;
}

bool in_block(const std::array<unsigned char, 16>& address, const std::array<unsigned char, 16>& block, int prefix) {
    for (int bit = 0; bit < prefix; ++bit) {
        const int byte = bit / 8, mask = 0x80 >> (bit % 8);
        if ((address[byte] & mask) != (block[byte] & mask)) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<std::string> read_whole(const std::string& path) {
    return schema::read_named_file(path, schema::max_document_file_bytes);
}

// The PEM certificates of the operating system's store: its folder of linked certificates.
std::string os_certificates(const std::string& folder) {
    std::string pem;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".pem") continue;
        if (auto text = read_whole(entry.path().string())) pem += *text + "\n";
    }
    return pem;
}

::grpc_connectivity_state wait_for_change(::grpc::Channel& channel, ::grpc_connectivity_state state,
                                          Clock::time_point until) {
    channel.WaitForStateChange(state, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    return channel.GetState(false);
}

// A failed channel's own account of why: a call on it fails at once with the last
// connection error. The path only has to be well formed; no server sees it.
std::string connection_error(const std::shared_ptr<::grpc::Channel>& channel) {
    ::grpc::GenericStub stub(channel);
    ::grpc::ClientContext context;
    context.set_deadline(Clock::now() + std::chrono::seconds(5));
    ::grpc::CompletionQueue queue;
    ::grpc::ByteBuffer request = to_buffer(""), reply;
    ::grpc::Status status;
    auto call = stub.PrepareUnaryCall(&context, "/morvane.Connect/Probe", request, &queue);
    call->StartCall();
    call->Finish(&reply, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status.error_message().empty() ? "the connection could not be established" : status.error_message();
}

}  // namespace

std::shared_ptr<void> hold_runtime() {
    grpc_init();
    auto engine = grpc_event_engine::experimental::GetDefaultEventEngine();
    // The blocking threads go first: their calls need the library.
    auto threads = shared_blocking_threads();
    return std::shared_ptr<void>(new int(0), [engine = std::move(engine),
                                              threads = std::move(threads)](int* token) mutable {
        delete token;
        threads.reset();
        engine.reset();
        grpc_shutdown();
    });
}

EngineResult<GrpcTarget> grpc_target(std::string_view url) {
    const std::string_view trimmed = trim(url);
    if (trimmed.empty()) return grpc_error("no gRPC target specified");
    std::string uri;
    // A scheme is read in any case, as the URL reader reads it.
    const std::string folded = ascii_lowercase(trimmed.substr(0, 8));
    if (folded.starts_with("grpcs://")) {
        uri = "https://" + std::string(trimmed.substr(8));
    } else if (folded.starts_with("grpc://")) {
        uri = "http://" + std::string(trimmed.substr(7));
    } else if (folded.starts_with("http://") || folded.starts_with("https://")) {
        uri = std::string(trimmed);
    } else {
        uri = "http://" + std::string(trimmed);
    }
    auto read = read_url(uri);
    if (!read) return grpc_error(fmt::format("invalid target: {}", read.error().message));
    for (char c : uri) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return grpc_error("invalid target: invalid character");
    }
    GrpcTarget target;
    target.tls = read->scheme == "https";
    target.host = read->bare_host();
    // As the channel dials it: the host as read, never the spelling it was written in.
    uri = fmt::format("{}://{}{}", read->scheme, read->authority(), read->tail == "/" ? "" : read->tail);
    target.uri = std::move(uri);
    return target;
}

bool no_proxy_covers(std::string_view no_proxy, std::string_view host) {
    if (trim(no_proxy).empty()) return false;
    const std::string name = lower(host);
    int host_bits = 0;
    const auto address = parse_ip(name, host_bits);
    while (!no_proxy.empty()) {
        const std::size_t comma = no_proxy.find(',');
        std::string entry = lower(trim(no_proxy.substr(0, comma)));
        no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        const std::size_t slash = entry.find('/');
        int bits = 0;
        if (auto block = parse_ip(std::string_view(entry).substr(0, slash), bits)) {
            if (!address) continue;
            int prefix = bits;
            if (slash != std::string::npos) {
                const std::string length = entry.substr(slash + 1);
                if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) continue;
                prefix = std::min(bits, std::stoi(length.substr(0, 3)));
            }
            if (in_block(*address, *block, prefix + (128 - bits))) return true;
            continue;
        }
        if (entry.starts_with('.')) entry.erase(0, 1);
        if (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                              name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

EngineResult<std::optional<GrpcIdentity>> grpc_identity(const std::optional<schema::TlsSettings>& tls,
                                                        const schema::TextMap& secrets) {
    if (!tls || (!tls->clientCertRef && !tls->clientKeyRef)) return std::optional<GrpcIdentity>{};
    if (!tls->clientCertRef || !tls->clientKeyRef) {
        return setup_error("mTLS needs both tls.clientCertRef and tls.clientKeyRef — one was set without the other");
    }
    GrpcIdentity identity;
    const std::pair<std::string_view, const std::string*> refs[] = {{"tls.clientCertRef", &*tls->clientCertRef},
                                                                     {"tls.clientKeyRef", &*tls->clientKeyRef}};
    std::string* values[] = {&identity.cert_chain, &identity.key};
    for (int i = 0; i < 2; ++i) {
        auto found = secrets.find(*refs[i].second);
        if (found == secrets.end()) {
            return setup_error(fmt::format("{} references the secret {:?}, which the host did not provide — add it "
                                           "to the keychain (or check the reference name)",
                                           refs[i].first, *refs[i].second));
        }
        *values[i] = found->second;
    }
    return std::optional<GrpcIdentity>(std::move(identity));
}

EngineResult<bool> check_call_tuning(const std::optional<schema::GrpcSettings>& grpc) {
    if (grpc && (grpc->sendCompression == schema::GrpcCompression::Zstd ||
                 grpc->acceptCompression == schema::GrpcCompression::Zstd)) {
        return grpc_error("zstd compression is not available in this build's gRPC library — use gzip or none");
    }
    return true;
}

EngineResult<ConnectedChannel> connect_channel(const GrpcTarget& target, const HandlerContext& context,
                                               const http::TrustStoreLocation& trust, Canceller& canceller) {
    const settings::EffectiveSettings& settings = context.settings;
    if (settings.proxy && !no_proxy_covers(settings.proxy->value.noProxy.value_or(""), target.host)) {
        return setup_error(fmt::format(
            "gRPC cannot be sent through a proxy yet ({} is configured by {}) — add this host to the proxy's noProxy "
            "list, or clear the proxy for this request",
            userinfo_hidden(settings.proxy->value.url), settings.proxy->origin()));
    }
    auto read = read_url(target.uri);
    if (!read) return grpc_error(fmt::format("invalid target: {}", read.error().message));
    const std::string address = fmt::format("{}:{}", read->host, read->effective_port());

    ::grpc::ChannelArguments args;
    // No proxy from the environment either, and a connection of the channel's own, so every
    // call really connects afresh.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The library parses all of one read before it takes a cancel, and a header value that never
    // ends costs more to parse with every frame: small reads keep a cancel, the call's deadline
    // and the header wait among them, from waiting behind minutes of parsing.
    args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, max_read_bytes);
    const std::uint64_t receive = receive_limit(settings);
    args.SetMaxReceiveMessageSize(static_cast<int>(receive));
    // The library opens its flow-control window to the length a message's prefix declares and
    // checks that length only once the whole message is in: a quota on the channel's memory ends
    // the call near the limit instead.
    ::grpc::ResourceQuota quota;
    quota.Resize(receive_quota(receive));
    args.SetResourceQuota(quota);
    if (settings.grpc) {
        const schema::GrpcSettings& grpc = settings.grpc->value;
        auto limit = [](std::uint64_t bytes) { return static_cast<int>(std::min<std::uint64_t>(bytes, INT32_MAX)); };
        if (grpc.maxEncodingMessageBytes) args.SetMaxSendMessageSize(limit(*grpc.maxEncodingMessageBytes));
        std::uint32_t accepted = 1u << GRPC_COMPRESS_NONE;
        if (grpc.acceptCompression == schema::GrpcCompression::Gzip) accepted |= 1u << GRPC_COMPRESS_GZIP;
        if (grpc.sendCompression == schema::GrpcCompression::Gzip) accepted |= 1u << GRPC_COMPRESS_GZIP;
        args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(accepted));
    } else {
        args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
    }

    std::shared_ptr<::grpc::ChannelCredentials> credentials;
    if (!target.tls) {
        credentials = ::grpc::InsecureChannelCredentials();
    } else {
        auto identity = grpc_identity(settings.tls ? std::optional(settings.tls->value) : std::nullopt,
                                      context.secrets);
        if (!identity) return std::move(identity).error();
        if (settings.insecure.value) {
            if (identity.value()) {
                return setup_error(
                    "a gRPC call cannot combine `insecure` with a client certificate — the insecure path uses its "
                    "own TLS connector, which has no client-auth slot. Drop one of them.");
            }
            // The chain, the name and the dates go unchecked; the handshake still proves that
            // the server holds the key of the certificate it shows.
            ::grpc::experimental::TlsChannelCredentialsOptions options;
            options.set_verify_server_certs(false);
            options.set_check_call_host(false);
            options.set_certificate_verifier(std::make_shared<::grpc::experimental::NoOpCertificateVerifier>());
            credentials = ::grpc::experimental::TlsCredentials(options);
        } else {
            ::grpc::SslCredentialsOptions options;
            options.pem_root_certs = std::string(http::builtin_roots_pem());
            const std::optional<schema::TlsSettings>& tls =
                settings.tls ? std::optional(settings.tls->value) : std::nullopt;
            if (tls && tls->useOsTrustStore.value_or(false)) {
                const std::string os = os_certificates(trust.os_certificates);
                if (os.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
                    return grpc_error("invalid TLS config: the operating system's certificate store holds no "
                                      "certificate");
                }
                options.pem_root_certs += "\n" + os;
            }
            if (settings.caBundleRefused) return setup_error(*settings.caBundleRefused);
            if (tls && tls->caBundlePath && !tls->caBundlePath->empty()) {
                auto bundle = read_whole(*tls->caBundlePath);
                if (!bundle) {
                    return setup_error(
                        fmt::format("cannot read CA bundle {}: {}", *tls->caBundlePath, bundle.error().message));
                }
                options.pem_root_certs += "\n" + *bundle;
            }
            if (identity.value()) {
                options.pem_cert_chain = identity.value()->cert_chain;
                options.pem_private_key = identity.value()->key;
            }
            credentials = ::grpc::SslCredentials(options);
        }
    }
    if (!credentials) return grpc_error("invalid TLS config: the TLS credentials could not be made");
    // The channel's connection is a socket that is not open yet.
    const std::vector<SocketRef> sockets_before = open_sockets();
    std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateCustomChannel(address, credentials, args);
    if (!channel) return grpc_error(fmt::format("invalid target: {}", address));

    // Bounded, unlike the operating system's own connection attempt, so a silent host cannot
    // hold the send for minutes.
    const auto wait = settings.timeoutMs.value > 0 ? std::chrono::milliseconds(settings.timeoutMs.value)
                                                   : default_ready_wait;
    const Clock::time_point until = Clock::now() + wait;
    ::grpc_connectivity_state state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (canceller.cancelled()) return grpc_error("service not ready: the send was cancelled");
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
            return grpc_error(fmt::format("connect failed: {}", connection_error(channel)));
        }
        if (state == GRPC_CHANNEL_SHUTDOWN) return grpc_error("connect failed: the channel was shut down");
        if (Clock::now() >= until) {
            return grpc_error(fmt::format("service not ready: the channel to {} was not ready within {} ms", address,
                                          wait.count()));
        }
        state = wait_for_change(*channel, state, until);
    }
    std::vector<SocketRef> sockets = tcp_sockets_opened_since(sockets_before, target.host,
                                                              read->effective_port());
    return ConnectedChannel{std::move(channel), std::move(sockets)};
}

std::uint64_t receive_limit(const settings::EffectiveSettings& settings) {
    const std::optional<std::uint64_t> set =
        settings.grpc ? settings.grpc->value.maxDecodingMessageBytes : std::optional<std::uint64_t>{};
    return std::min<std::uint64_t>(set.value_or(default_receive_limit), INT32_MAX);
}

std::size_t receive_quota(std::uint64_t receive_limit) {
    // A message whole, a second for the reads around it, and room for the connection's own buffers.
    return 2 * receive_limit + (16u << 20);
}

std::string status_message(const ::grpc::Status& status, std::uint64_t receive_limit) {
    // The library's words when the channel's quota ends a call.
    if (status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED || status.error_message() != "Buffers full") {
        return status.error_message();
    }
    return fmt::format("a reply message is larger than the receive limit of {} bytes: the call was ended with {} "
                       "bytes held",
                       receive_limit, receive_quota(receive_limit));
}

std::string grpc_timeout_text(std::uint64_t timeout_ms) {
    if (timeout_ms <= 99'999'999 / 1'000'000) return fmt::format("{}n", timeout_ms * 1'000'000);
    if (timeout_ms <= 99'999'999 / 1'000) return fmt::format("{}u", timeout_ms * 1'000);
    if (timeout_ms <= 99'999'999) return fmt::format("{}m", timeout_ms);
    const std::uint64_t seconds = (timeout_ms + 999) / 1000;
    if (seconds <= 99'999'999) return fmt::format("{}S", seconds);
    const std::uint64_t minutes = (seconds + 59) / 60;
    if (minutes <= 99'999'999) return fmt::format("{}M", minutes);
    return fmt::format("{}H", std::min<std::uint64_t>((minutes + 59) / 60, 99'999'999));
}

namespace {

// The gRPC library aborts the process on a text metadata value outside printable ASCII.
bool carried_by_text_metadata(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

}  // namespace

schema::TextMap call_metadata(const schema::TextMap& headers) {
    schema::TextMap metadata;
    for (const auto& [name, value] : headers) {
        std::string key = lower(name);
        // The gRPC library takes only these characters in a metadata name, and fails the whole
        // call on any other.
        if (key.empty() || key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos) {
            continue;
        }
        if (key.ends_with("-bin")) continue;
        if (!carried_by_text_metadata(value)) continue;
        metadata[key] = value;
    }
    return metadata;
}

EngineResult<bool> check_call_metadata(const std::optional<schema::TextMap>& headers) {
    if (!headers) return true;
    for (const auto& [name, value] : *headers) {
        if (auto problem = header_problem(name, value)) return grpc_error(std::move(*problem));
        if (carried_by_text_metadata(value)) continue;
        const bool refused = std::any_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || byte >= 0x80;
        });
        if (!refused) continue;  // other control characters are left out of the call, as before
        return grpc_error(fmt::format(
            "the header {} holds a tab or a non-ASCII character, which gRPC text metadata cannot carry", name));
    }
    return true;
}

void dress_call(::grpc::ClientContext& context, const std::optional<schema::TextMap>& headers,
                const settings::EffectiveSettings& settings) {
    if (headers) {
        for (const auto& [name, value] : call_metadata(*headers)) {
            // With a deadline the library writes "grpc-timeout" itself.
            if (name == "grpc-timeout" && settings.timeoutMs.value > 0) continue;
            context.AddMetadata(name, value);
        }
    }
    if (settings.timeoutMs.value > 0) {
        context.set_deadline(Clock::now() + std::chrono::milliseconds(settings.timeoutMs.value));
    }
    if (settings.grpc && settings.grpc->value.sendCompression == schema::GrpcCompression::Gzip) {
        context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    }
}

}  // namespace morvane::engine::protocol::grpc
