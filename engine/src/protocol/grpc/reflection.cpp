/*
 * Asks a gRPC server for its own schema over server reflection and returns it as the bytes of a
 * serialized FileDescriptorSet. reflect_server moves the work to a blocking thread, opens one
 * channel and runs reflect_once per protocol version until one succeeds or fails for good.
 * reflect_once drives a single stream in lock step: list the services, ask for the file behind
 * each, then fetch missing imports by name. absorb adds each file reply to one Collected, whose
 * import and service lists decide what is still asked for. The error type steers the outcome:
 * NotServed lets the next version be tried, Failed ends the search.
 */
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpc/reflection/v1/reflection.pb.h>
#include <grpcpp/generic/generic_stub.h>

#include "protocol/grpc/internal.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::protocol::grpc {

namespace {

namespace reflection = ::grpc::reflection::v1;

// Compared with > after an import reply is absorbed, so 2048 files pass and 2049 fail.
constexpr std::size_t max_reflected_files = 2048;
constexpr int max_import_passes = 32;

// Order matters: the first entry that answers wins. Both paths are sent the v1 message types,
// which works because v1 and v1alpha share one wire format.
struct Version {
    std::string_view name;
    std::string_view path;
};
constexpr Version versions[] = {
    {"v1", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
    {"v1alpha", "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"},
};

// This version is not offered; reflect_server goes on to the next and keeps the first such reason
// for its message.
struct NotServed {
    std::string reason;
};
// Reflection was reached but went wrong, so trying another version is pointless and the error goes
// to the caller as it is.
struct Failed {
    EngineError error;
};
using ReflectError = std::variant<NotServed, Failed>;

Failed failed(std::string message) { return Failed{grpc_error(std::move(message))}; }

// Sorts a non-OK call status. An unknown method path comes back as UNIMPLEMENTED, so a server with
// only v1alpha yields NotServed on the v1 path and the search continues; DEADLINE_EXCEEDED, for
// one, yields Failed and stops it.
ReflectError reflect_status(const ::grpc::Status& status, std::uint64_t receive_limit) {
    const int code = status.error_code();
    if (code == ::grpc::StatusCode::UNIMPLEMENTED || code == ::grpc::StatusCode::UNAVAILABLE) {
        return NotServed{fmt::format("{}: {}", status_code_name(code), status.error_message())};
    }
    return failed(
        fmt::format("reflection failed: {}: {}", status_code_name(code), status_message(status, receive_limit)));
}

ReflectError reflect_payload_error(const reflection::ErrorResponse& error) {
    std::string text = fmt::format("reflection error {}: {}", error.error_code(), error.error_message());
    // These are gRPC status codes carried inside a reply: 5 is NOT_FOUND, 12 is UNIMPLEMENTED. The
    // stream itself is still healthy here, unlike in reflect_status.
    if (error.error_code() == 5 || error.error_code() == 12) return NotServed{std::move(text)};
    return Failed{grpc_error(std::move(text))};
}

// One attempt: one bidirectional call, one request outstanding at a time.
class Attempt {
public:
    // The context is fully set up before PrepareCall takes it. A deadline set here is one point in
    // time for the whole stream, so the listing and all file requests share it.
    Attempt(const ConnectedChannel& channel, std::string_view path, const schema::TextMap& headers,
            const settings::EffectiveSettings& settings, std::chrono::milliseconds wait_without_timeout,
            std::chrono::milliseconds header_wait, Canceller& canceller)
        : stub_(channel.channel), canceller_(canceller), receive_limit_(receive_limit(settings)) {
        dress_call(context_, headers, settings);
        // A silent server must not hold the poll, and with it a stream's opening, for ever.
        if (settings.timeoutMs.value == 0) context_.set_deadline(Clock::now() + wait_without_timeout);
        // Registered before the call starts, so that a cancel can already reach it while it is
        // opening.
        canceller_.watch(&context_);
        stream_ = stub_.PrepareCall(&context_, std::string(path), &queue_);
        header_watch_.emplace(context_, settings, channel.sockets, header_wait);
        stream_->StartCall(tag());
        // If the start fails, started_ stays false; send and next_reply then skip their stream
        // operations and go to finish() for the status.
        started_ = wait();
    }
    ~Attempt() {
        // Finish may run only once per call. Without the cancel it would wait for the server to
        // end the stream, and this path is taken after a success too, since close() does not
        // finish the call.
        if (!finished_) {
            context_.TryCancel();
            finish();
        }
        // The canceller outlives this object, so it must let go of context_ before that is
        // destroyed.
        canceller_.watch(nullptr);
        // gRPC requires a completion queue to be shut down and drained before its destructor runs.
        queue_.Shutdown();
        void* t = nullptr;
        bool ok = false;
        while (queue_.Next(&t, &ok)) {
        }
    }

    // An empty result means the request was written, not that it was answered; pair each send with
    // one next_reply. A failed write carries no cause, so closed() fetches the call's status for
    // it.
    std::optional<ReflectError> send(const reflection::ServerReflectionRequest& request) {
        if (!started_) return closed();
        stream_->Write(to_buffer(request.SerializeAsString()), tag());
        if (!wait()) return closed();
        return std::nullopt;
    }

    std::variant<reflection::ServerReflectionResponse, ReflectError> next_reply() {
        // Headers are read once, apart from the first message, so the header watch learns of them
        // on their own. The result of wait() can be ignored: on a dead call the Read below fails
        // as well and finish() gives the reason.
        if (started_ && !headers_read_) {
            headers_read_ = true;
            stream_->ReadInitialMetadata(tag());
            wait();
            header_watch_->headers_arrived();
            if (header_watch_->late()) return reflect_status(finish(), receive_limit_);
        }
        if (started_) {
            ::grpc::ByteBuffer received;
            stream_->Read(&received, tag());
            if (wait()) {
                header_watch_->message_arrived();
                reflection::ServerReflectionResponse reply;
                if (!reply.ParseFromString(to_bytes(received))) {
                    // The server may hold the stream open after a bad reply, so cancel first or
                    // finish() would block.
                    context_.TryCancel();
                    finish();
                    return failed("reflection failed: Internal: the reflection reply does not decode");
                }
                return reply;
            }
        }
        const ::grpc::Status status = finish();
        // An OK status is still an error here, because a request was left without its reply.
        if (status.ok()) return failed("the reflection stream ended before answering");
        return reflect_status(status, receive_limit_);
    }

    // Tells the server that no more requests follow. The result is ignored, as the replies are
    // already in hand.
    void close() {
        if (started_ && !finished_) {
            stream_->WritesDone(tag());
            wait();
        }
    }

private:
    // One constant tag is enough because no two operations are ever pending together; wait() need
    // not check which one completed.
    static void* tag() { return reinterpret_cast<void*>(1); }
    // Blocks the thread until the pending operation completes. Call it exactly once per started
    // operation: an extra call would hang, a missing one would hand its event to the next
    // operation.
    bool wait() {
        void* t = nullptr;
        bool ok = false;
        return queue_.Next(&t, &ok) && ok;
    }
    ::grpc::Status finish() {
        // Set first, so the destructor does not finish the call a second time.
        finished_ = true;
        stream_->Finish(&status_, tag());
        wait();
        // The wait can end the call while the request is still going out.
        if (header_watch_ && header_watch_->late()) status_ = header_watch_->late_status();
        return status_;
    }
    ReflectError closed() {
        const ::grpc::Status status = finish();
        if (!status.ok()) return reflect_status(status, receive_limit_);
        return failed("the reflection stream closed before the request was sent");
    }

    ::grpc::GenericStub stub_;
    ::grpc::ClientContext context_;
    ::grpc::CompletionQueue queue_;
    // Declared after the context and queue it was prepared with, so it is destroyed before them.
    std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> stream_;
    ::grpc::Status status_;
    Canceller& canceller_;
    std::uint64_t receive_limit_;
    std::optional<HeaderWatch> header_watch_;  // from the call's start
    bool headers_read_ = false;
    bool started_ = false;
    bool finished_ = false;
};

using Files = std::map<std::string, std::string>;

// The files collected so far, their imports, and the services they define (full names): a
// listed service that a collected file defines needs no request of its own.
struct Collected {
    // File name to the serialized descriptor as received.
    Files files;
    // Names without duplicates, in the order first seen; files already held stay listed.
    std::vector<std::string> imports;
    std::set<std::string> services;
};

// On an error, files taken earlier from the same reply stay in the collection, so callers give up
// the attempt.
std::optional<ReflectError> absorb(const reflection::ServerReflectionResponse& reply, Collected& collected) {
    Files& files = collected.files;
    std::vector<std::string>& imports = collected.imports;
    if (reply.has_error_response()) return reflect_payload_error(reply.error_response());
    if (!reply.has_file_descriptor_response()) return failed("the server answered a file request with something else");
    for (const std::string& bytes : reply.file_descriptor_response().file_descriptor_proto()) {
        pb::FileDescriptorProto file;
        if (!file.ParseFromString(bytes)) {
            return failed("the server returned an undecodable file descriptor: the bytes are no FileDescriptorProto");
        }
        if (file.name().empty()) continue;
        // The first copy wins. Servers often send a file's dependencies along with it, so repeats
        // are normal.
        if (files.contains(file.name())) continue;
        for (const std::string& dependency : file.dependency()) {
            if (std::find(imports.begin(), imports.end(), dependency) == imports.end()) imports.push_back(dependency);
        }
        for (const pb::ServiceDescriptorProto& service : file.service()) {
            // Built to match the names in the listing: package "shop" with service "Cart" gives
            // "shop.Cart", no package gives "Cart".
            collected.services.insert(file.package().empty() ? service.name() : file.package() + "." + service.name());
        }
        files.emplace(file.name(), bytes);
    }
    return std::nullopt;
}

std::variant<std::string, ReflectError> reflect_once(const ConnectedChannel& channel,
                                                     std::string_view path, const schema::TextMap& headers,
                                                     const settings::EffectiveSettings& settings,
                                                     std::chrono::milliseconds wait_without_timeout,
                                                     std::chrono::milliseconds header_wait, Canceller& canceller) {
    Attempt attempt(channel, path, headers, settings, wait_without_timeout, header_wait, canceller);
    reflection::ServerReflectionRequest listing;
    listing.set_list_services("");
    if (auto error = attempt.send(listing)) return *error;
    auto listed = attempt.next_reply();
    if (auto* error = std::get_if<ReflectError>(&listed)) return *error;
    const auto& reply = std::get<reflection::ServerReflectionResponse>(listed);
    if (reply.has_error_response()) return reflect_payload_error(reply.error_response());
    if (!reply.has_list_services_response()) return failed("the server answered a service listing with something else");
    std::vector<std::string> services;
    for (const auto& service : reply.list_services_response().service()) {
        if (!is_reflection_service(service.name())) services.push_back(service.name());
    }
    if (services.empty()) return failed("the server's reflection service lists no services other than reflection itself");

    Collected collected;
    Files& files = collected.files;
    const std::vector<std::string>& imports = collected.imports;
    // One round trip: send, wait, absorb. The bool carries no meaning beyond success.
    auto ask = [&](reflection::ServerReflectionRequest request) -> std::variant<bool, ReflectError> {
        if (auto error = attempt.send(request)) return *error;
        auto answer = attempt.next_reply();
        if (auto* error = std::get_if<ReflectError>(&answer)) return *error;
        if (auto error = absorb(std::get<reflection::ServerReflectionResponse>(answer), collected)) return *error;
        return true;
    };
    for (const std::string& service : services) {
        // If the file fetched for shop.Cart also defines shop.Orders, the latter is already in the
        // set and costs no request.
        if (collected.services.contains(service)) continue;
        reflection::ServerReflectionRequest request;
        request.set_file_containing_symbol(service);
        auto asked = ask(std::move(request));
        if (auto* error = std::get_if<ReflectError>(&asked)) return *error;
    }
    // One pass per level of imports not yet held. If a.proto imports b.proto and that imports
    // c.proto, the first pass fetches b, whose arrival adds c to imports; the second fetches c;
    // the third finds nothing missing and stops.
    for (int pass = 0; pass < max_import_passes; ++pass) {
        // A separate list is needed because absorb appends to imports during the requests, which
        // would invalidate a loop over it.
        std::vector<std::string> missing;
        for (const std::string& name : imports) {
            if (!files.contains(name)) missing.push_back(name);
        }
        if (missing.empty()) break;
        for (const std::string& name : missing) {
            reflection::ServerReflectionRequest request;
            request.set_file_by_filename(name);
            if (auto error = attempt.send(request)) return *error;
            auto answer = attempt.next_reply();
            if (auto* error = std::get_if<ReflectError>(&answer)) return *error;
            if (auto error = absorb(std::get<reflection::ServerReflectionResponse>(answer), collected)) {
                // Turned into Failed because the server does speak this version; a NotServed would
                // send reflect_server on to the next one and hide the real cause.
                if (std::holds_alternative<NotServed>(*error)) {
                    return failed(fmt::format("the server declares an import of {} but will not serve it", name));
                }
                return *error;
            }
            if (files.size() > max_reflected_files) {
                return failed(fmt::format("the server's reflection response exceeded {} files", max_reflected_files));
            }
        }
    }
    attempt.close();
    pb::FileDescriptorSet set;
    std::string bytes;
    // Field 1 of the set, each element the file's bytes exactly as the server sent them.
    for (const auto& [name, file] : files) {
        // Both streams live for one element only: their destruction, coded first, trims the string
        // to the bytes written before the next element appends.
        pb::io::StringOutputStream out(&bytes);
        pb::io::CodedOutputStream coded(&out);
        // Tag 0x0a is field 1 with wire type 2, (1 << 3) | 2. A 300-byte file becomes 0a, the
        // length as ac 02, then its 300 bytes.
        coded.WriteTag(0x0a);
        coded.WriteVarint32(static_cast<std::uint32_t>(file.size()));
        coded.WriteRaw(file.data(), static_cast<int>(file.size()));
    }
    return bytes;
}

}  // namespace

boost::asio::awaitable<EngineResult<Reflected>> reflect_server(GrpcTarget target, schema::TextMap headers,
                                                               HandlerContext context,
                                                               std::chrono::milliseconds wait_without_timeout,
                                                               std::chrono::milliseconds header_wait) {
    // Checked before any thread or connection is used, so bad headers fail at once.
    auto metadata = check_call_metadata(std::optional(headers));
    if (!metadata) co_return std::move(metadata).error();
    http::TrustStoreLocation trust;
    // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
    auto work =
        [target = std::move(target), headers = std::move(headers), context = std::move(context), trust,
         wait_without_timeout, header_wait](Canceller& canceller) -> EngineResult<Reflected> {
            // One connection serves the attempts for all versions.
            auto channel = connect_channel(target, context, trust, canceller);
            if (!channel) return std::move(channel).error();
            std::optional<std::string> reason;
            for (const Version& version : versions) {
                auto attempt = reflect_once(channel.value(), version.path, headers, context.settings,
                                            wait_without_timeout, header_wait, canceller);
                if (auto* bytes = std::get_if<std::string>(&attempt)) return Reflected{std::move(*bytes), version.name};
                auto& error = std::get<ReflectError>(attempt);
                if (auto* failure = std::get_if<Failed>(&error)) return std::move(failure->error);
                // The first reason is kept, so when neither version is served the message explains
                // the v1 attempt.
                if (!reason) reason = std::get<NotServed>(error).reason;
            }
            return grpc_error(fmt::format(
                "the server at {} does not serve gRPC reflection ({}). Start it with the reflection service "
                "registered, or point the request at a .proto / descriptor set instead.",
                target.uri, reason.value_or("no reflection service found")));
        };
    // Held in the coroutine frame so the threads stay alive while it is suspended below.
    const std::shared_ptr<BlockingThreads> threads = shared_blocking_threads();
    // The completion queue waits block, so they run on these threads and leave the coroutine's
    // executor free.
    auto outcome = co_await run_blocking<EngineResult<Reflected>>(*threads, std::move(work));
    co_return outcome;
}

}  // namespace morvane::engine::protocol::grpc
