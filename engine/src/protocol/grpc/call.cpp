/*
 * Performs unary gRPC calls and converts between JSON and protobuf messages described at run time.
 * send resolves settings and passes the request to send_with, which looks up the method and checks
 * the input, then moves the blocking part to a shared thread pool. There the job connects, encodes
 * the JSON message and lets run_unary drive the exchange through a completion queue. A gRPC status
 * that is not OK becomes a response with status 500, while faults in the request or in the
 * conversion come back as an EngineError.
 */
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>

#include <morvane/schema/json_text.hpp>

#include "protocol/grpc/internal.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::protocol::grpc {

namespace {

// Depth counts the enclosing arrays and objects: a number inside 129 nested arrays is at depth 129
// and is refused.
constexpr std::size_t max_message_depth = 128;

// Line and column of a byte offset, both from 1.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Everything the worker thread needs for one exchange, held by value so that it does not refer
// back to the coroutine's locals. output points to a descriptor owned by the pool, so the pool has
// to stay alive as long as it is used. message, channel and sockets are filled in only once the
// connection is up and the JSON has been encoded.
struct UnaryCall {
    std::shared_ptr<::grpc::Channel> channel;
    std::vector<SocketRef> sockets;  // the channel's connection
    std::string path;
    std::string message;
    PoolPtr pool;
    const pb::Descriptor* output = nullptr;
    schema::Request request;
    settings::EffectiveSettings settings;
    Clock::time_point start;
    std::chrono::milliseconds header_wait = default_header_wait;
};

// The write and the wait for the headers are under way at once, then the reads and the wait for
// the status, so the call takes the waits of one exchange rather than one per step. The library
// takes no read of the headers once a message read has started, hence the two phases.
EngineResult<EngineResponse> run_unary(const UnaryCall& call, Canceller& canceller) {
    ::grpc::GenericStub stub(call.channel);
    ::grpc::ClientContext context;
    dress_call(context, call.request.headers, call.settings);
    // The headers go out with the message: a corked start sends nothing and reports nothing.
    context.set_initial_metadata_corked(true);
    // From here on a cancellation can reach this call. The context is a local variable, so the
    // watch has to be cleared before the function returns.
    canceller.watch(&context);
    ::grpc::CompletionQueue queue;
    // Each value travels through the completion queue as a pointer-sized tag and is cast back to
    // tell which operation ended. The tags are never dereferenced.
    enum Step : std::intptr_t { Written = 1, HeadersRead, Received, Finished };
    const auto tag = [](Step step) { return reinterpret_cast<void*>(step); };
    std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> stream = stub.PrepareCall(&context, call.path, &queue);
    stream->StartCall(nullptr);
    // WriteLast also closes the client's sending side, so no separate WritesDone is needed and no
    // further write may follow.
    stream->WriteLast(to_buffer(call.message), ::grpc::WriteOptions(), tag(Written));
    HeaderWatch header_watch(context, call.settings, call.sockets, call.header_wait);
    stream->ReadInitialMetadata(tag(HeadersRead));
    ::grpc::ByteBuffer received;
    ::grpc::Status status;
    std::optional<std::unique_ptr<pb::Message>> reply;
    std::optional<::grpc::Status> decode_failure;
    // Each flag is true while its operation is outstanding, and the loop runs until all four are
    // false. received and status are written by the library in the meantime, so they must outlive
    // those operations.
    bool writing = true, heading = true, reading = false, finishing = false;
    while (writing || heading || reading || finishing) {
        void* done = nullptr;
        bool ok = false;
        if (!queue.Next(&done, &ok)) break;
        switch (reinterpret_cast<std::intptr_t>(done)) {
            // A failed write needs no handling of its own, since the reason for it arrives with
            // the status from Finish.
            case Written: writing = false; break;
            case Finished:
                finishing = false;
                header_watch.stand_down();
                break;
            case HeadersRead:
                // ok is not examined: even when the headers could not be read, Finish still has to
                // be started to learn why the call ended.
                header_watch.headers_arrived();
                heading = false;
                stream->Read(&received, tag(Received));
                // A server may stream to a unary method: its status comes only once every message is read.
                stream->Finish(&status, tag(Finished));
                reading = finishing = true;
                break;
            case Received:
                // A read that is not ok means no more messages will come. Whether the call
                // succeeded is decided by the status alone.
                if (!ok) {
                    reading = false;
                    break;
                }
                header_watch.message_arrived();
                if (!reply && !decode_failure) {  // every further message is read and dropped
                    std::unique_ptr<pb::Message> message = call.pool->new_message(call.output);
                    if (message->ParseFromString(to_bytes(received))) {
                        reply = std::move(message);
                    } else {
                        // The failure is kept apart from status because Finish will still write
                        // its own result there. Cancelling makes the remaining read and Finish
                        // complete soon, instead of waiting for a server that may go on streaming.
                        decode_failure = ::grpc::Status(
                            ::grpc::StatusCode::INTERNAL,
                            fmt::format("the reply does not decode as {}", call.output->full_name()));
                        context.TryCancel();
                    }
                }
                // The buffer is reused for the next read. Reading goes on until one fails, because
                // the status would otherwise be held back behind unread messages.
                received.Clear();
                stream->Read(&received, tag(Received));
                break;
        }
    }
    canceller.watch(nullptr);
    // A completion queue must be shut down and drained before it is destroyed. The loop discards
    // whatever tags are left.
    queue.Shutdown();
    void* left = nullptr;
    bool left_ok = false;
    while (queue.Next(&left, &left_ok)) {
    }
    // The order sets the precedence: a decoding failure replaces the status reported by the
    // library, and late headers replace both.
    if (decode_failure) status = *decode_failure;
    if (header_watch.late()) status = header_watch.late_status();
    // A call cut off by its deadline can still report its headers as read, with nothing in them.
    const bool headers_arrived = !context.GetServerInitialMetadata().empty();

    schema::TextMap trailers = metadata_to_map(context.GetServerTrailingMetadata());
    // A reply that was already decoded is dropped if the status is not OK. For a passed deadline,
    // code 4 becomes 1 (Cancelled) when no headers were seen and stays 4 (DeadlineExceeded) when
    // they were.
    if (!status.ok()) {
        int code = status.error_code();
        // The library ends a call that passed its deadline with DeadlineExceeded; before any
        // response headers that is the client's own cancellation.
        if (code == ::grpc::StatusCode::DEADLINE_EXCEEDED && !headers_arrived) code = ::grpc::StatusCode::CANCELLED;
        return grpc_error_response(code, status_message(status, receive_limit(call.settings)), std::move(trailers),
                                   call.request, elapsed_ms(call.start));
    }
    EngineResponse response;
    response.headers = metadata_to_map(context.GetServerInitialMetadata());
    response.trailers = std::move(trailers);
    response.sent_request = call.request;
    // An OK status does not prove that a message arrived: a server can close the stream without
    // one, and that case is answered with status 500 and a fixed body.
    if (reply) {
        auto rendered = render_message(**reply);
        if (!rendered) return std::move(rendered).error();
        response.status = 200;
        response.body = std::move(rendered).value();
    } else {
        response.status = 500;
        response.body =
            R"({"code":"Internal","message":"the server closed the stream without sending a response message"})";
    }
    for (const auto& [name, value] : response.headers) response.header_list.emplace_back(name, value);
    response.duration_ms = elapsed_ms(call.start);
    return response;
}

}  // namespace

// The numeric code is the index into the table, so the names must stay in the order of the gRPC
// codes 0 to 16. Code 5 gives "NotFound"; -1 and 17 both give "Unknown".
std::string_view status_code_name(int code) {
    static constexpr std::string_view names[] = {
        "Ok",         "Cancelled",          "Unknown",  "InvalidArgument", "DeadlineExceeded", "NotFound",
        "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
        "OutOfRange", "Unimplemented",      "Internal", "Unavailable",     "DataLoss",         "Unauthenticated"};
    if (code < 0 || code > 16) return "Unknown";
    return names[code];
}

// Bytes that are not valid UTF-8 are replaced instead of making dump throw. This matters for error
// bodies, whose message text can come from the server.
std::string pretty_json(const schema::Json& value) {
    return value.dump(2, ' ', false, schema::Json::error_handler_t::replace);
}

// A message may arrive split over several slices, which are joined in order. If the buffer cannot
// be dumped, the result is an empty string.
std::string to_bytes(const ::grpc::ByteBuffer& buffer) {
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    for (const ::grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return bytes;
}

::grpc::ByteBuffer to_buffer(const std::string& bytes) {
    ::grpc::Slice slice(bytes);
    // The slice made its own copy of the bytes, so the buffer does not depend on the argument
    // staying alive.
    return ::grpc::ByteBuffer(&slice, 1);
}

// Flattens the multimap to one value per name; for a repeated key the later entry overwrites the
// earlier, so a=1 followed by a=2 gives a=2. Binary "-bin" entries and values with bytes outside
// tab and printable ASCII are left out, because the result is handled as text.
schema::TextMap metadata_to_map(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) {
    schema::TextMap map;
    for (const auto& [key, value] : metadata) {
        const std::string name(key.data(), key.size());
        if (name.ends_with("-bin")) continue;
        const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
        });
        if (printable) map[name] = std::string(value.data(), value.size());
    }
    return map;
}

// Builds the response for a failed call. Code 5 with empty metadata yields grpc-status "5", a JSON
// body with code "NotFound" and response status 500. A grpc-status or grpc-message already in the
// metadata is kept, so the server's own entry wins over the arguments there, while the body uses
// the arguments.
EngineResponse grpc_error_response(int code, const std::string& message, schema::TextMap metadata,
                                   const schema::Request& request, std::uint64_t elapsed) {
    if (!metadata.contains("grpc-status")) metadata["grpc-status"] = std::to_string(code);
    if (!message.empty() && !metadata.contains("grpc-message")) metadata["grpc-message"] = message;
    schema::Json body = schema::Json::object();
    body["code"] = status_code_name(code);
    body["message"] = message;
    EngineResponse response;
    response.status = 500;
    // The metadata serves as both headers and trailers. It is copied here and into header_list
    // first, because the later move into trailers empties it.
    response.headers = metadata;
    for (const auto& [name, value] : metadata) response.header_list.emplace_back(name, value);
    response.trailers = std::move(metadata);
    response.body = pretty_json(body);
    response.duration_ms = elapsed;
    response.sent_request = request;
    return response;
}

// Reads the text twice: once with the JSON library to find syntax errors and excess depth, then
// with protobuf to fill the message. Only text that passes the first reading reaches the second,
// which checks it against the fields of the type.
EngineResult<std::unique_ptr<pb::Message>> parse_dynamic_message(const Pool& pool, const pb::Descriptor* type,
                                                                 std::string_view json) {
    // The JSON reader first, for its line and column and the depth bound.
    bool too_deep = false;
    // Returning false makes the parser discard the value but does not stop it. The flag therefore
    // records the excess and is checked once parsing is over.
    schema::Json::parser_callback_t depth_guard = [&](int depth, schema::Json::parse_event_t, schema::Json&) {
        if (static_cast<std::size_t>(depth) > max_message_depth) too_deep = true;
        return !too_deep;
    };
    try {
        const schema::Json parsed = schema::Json::parse(json.begin(), json.end(), depth_guard);
        (void)parsed;
    } catch (const schema::Json::parse_error& error) {
        // The library counts bytes from 1, and position_of wants an offset from 0. Byte 5 becomes
        // offset 4, which is column 5 on the first line. A count of 0 is kept at 0 so that the
        // unsigned subtraction cannot wrap.
        const auto [line, column] = position_of(json, error.byte == 0 ? 0 : error.byte - 1);
        std::string what = error.what();
        // The exception text starts with the library's own identifier and position, up to the
        // first ": ". That part is cut because the message below states the position itself.
        if (const std::size_t colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
        if (what.find("expected end of input") != std::string::npos) what = "trailing characters: " + what;
        return grpc_error(fmt::format("invalid request message JSON: line {} column {}: {}", line, column, what));
    }
    if (too_deep) {
        return grpc_error(fmt::format("invalid request message JSON: nesting deeper than {} levels", max_message_depth));
    }
    std::unique_ptr<pb::Message> message = pool.new_message(type);
    pb::util::JsonParseOptions options;
    // A misspelled field name is reported as an error instead of being silently dropped from the
    // request.
    options.ignore_unknown_fields = false;
    const auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), message.get(), options);
    if (!status.ok()) {
        return grpc_error(fmt::format("invalid request message JSON: {}", std::string(status.message())));
    }
    return message;
}

// Protobuf writes compact JSON, which is parsed again only to lay it out with pretty_json. Field
// names come out in lowerCamelCase, and plain fields at their default are omitted: user_id = 7
// appears as "userId": 7, while a proto3 user_id of 0 without presence does not appear.
EngineResult<std::string> render_message(const pb::Message& message) {
    std::string compact;
    pb::util::JsonPrintOptions options;
    options.always_print_primitive_fields = false;
    options.preserve_proto_field_names = false;
    const auto status = pb::util::MessageToJsonString(message, &compact, options);
    if (!status.ok()) return grpc_error(fmt::format("failed to encode reply as JSON: {}", std::string(status.message())));
    auto parsed = schema::parse_json_text(compact, "");
    if (!parsed) return grpc_error(fmt::format("failed to encode reply as JSON: {}", parsed.error().message));
    return pretty_json(*parsed);
}

GrpcProtocol::GrpcProtocol(http::TrustStoreLocation trust) : trust_(std::move(trust)) {}

void GrpcProtocol::hold_runtime_once() {
    // Later calls do nothing once one has succeeded. If hold_runtime throws, the flag stays unset
    // and the next call tries again.
    std::call_once(runtime_once_, [this] { runtime_ = hold_runtime(); });
}
GrpcProtocol::~GrpcProtocol() = default;

void GrpcProtocol::set_options(settings::SendOptions options) {
    std::unique_lock lock(options_mutex_);
    options_ = std::move(options);
}

// Resolves settings for a call that brings no context, using empty layers. The options are copied
// under a shared lock, so a concurrent set_options cannot change them halfway and the lock is not
// held while resolving.
settings::EffectiveSettings GrpcProtocol::unlayered(const std::optional<schema::SendSettings>& request_settings) const {
    settings::SendOptions options;
    {
        std::shared_lock lock(options_mutex_);
        options = options_;
    }
    return settings::EffectiveSettings::resolve(request_settings, settings::SendLayers{}, options);
}

boost::asio::awaitable<EngineResult<EngineResponse>> GrpcProtocol::send(schema::Request request) {
    // The settings are taken from the request before it is moved away on the next line.
    HandlerContext context{unlayered(request.settings), {}, {}};
    auto sent = co_await send_with(std::move(request), std::move(context));
    co_return sent;
}

boost::asio::awaitable<EngineResult<EngineResponse>> GrpcProtocol::send_with(schema::Request request,
                                                                             HandlerContext context) {
    const Clock::time_point start = Clock::now();
    if (!request.grpc) co_return grpc_error("request is missing gRPC call details");
    // Refers into the coroutine's own parameter, which lives across the suspensions below. The
    // request is therefore copied into the call later on, not moved.
    const schema::GrpcCall& block = *request.grpc;
    auto pool = co_await pool_for_call(block, request.url, request.headers, context);
    if (!pool) co_return std::move(pool).error();
    const pb::ServiceDescriptor* service = pool.value()->pool->FindServiceByName(block.service);
    if (!service) co_return grpc_error(fmt::format("service not found in proto: {}", block.service));
    const pb::MethodDescriptor* method = nullptr;
    for (int i = 0; i < service->method_count() && !method; ++i) {
        if (service->method(i)->name() == block.method) method = service->method(i);
    }
    if (!method) co_return grpc_error(fmt::format("method not found: {}/{}", block.service, block.method));
    auto target = grpc_target(request.url);
    if (!target) co_return std::move(target).error();
    // The tuning and metadata checks serve only to reject bad values before a connection is
    // attempted. Their results are not used further; run_unary works from the settings and headers
    // stored in the call.
    auto tuning = check_call_tuning(context.settings.grpc ? std::optional(context.settings.grpc->value)
                                                          : std::nullopt);
    if (!tuning) co_return std::move(tuning).error();
    auto metadata = check_call_metadata(request.headers);
    if (!metadata) co_return std::move(metadata).error();

    const std::string path = fmt::format("/{}/{}", block.service, block.method);
    UnaryCall call;
    call.path = path;
    call.pool = pool.value();
    call.output = method->output_type();
    call.request = request;
    call.settings = context.settings;
    call.start = start;
    call.header_wait = header_wait_;
    const bool streams = method->client_streaming() || method->server_streaming();
    const pb::Descriptor* input = method->input_type();
    // A request without a message is sent as an empty object, which encodes to a message with no
    // fields set.
    const std::string json = block.message.value_or("{}");
    // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
    auto work =
        [call = std::move(call), context = std::move(context), target = target.value(), trust = trust_, streams,
         input, json](Canceller& canceller) mutable -> EngineResult<EngineResponse> {
            // Connecting comes first, so a connection failure is reported ahead of a streaming
            // method, a bad path or invalid message JSON.
            auto channel = connect_channel(target, context, trust, canceller);
            if (!channel) return std::move(channel).error();
            if (streams) return grpc_error("method is a streaming RPC; use open_stream instead of send");
            if (call.path.find_first_of(" \t\r\n?#") != std::string::npos) {
                return grpc_error(fmt::format("bad method path: {:?} is not a valid path", call.path));
            }
            auto message = parse_dynamic_message(*call.pool, input, json);
            if (!message) return std::move(message).error();
            call.message = message.value()->SerializeAsString();
            call.channel = std::move(channel.value().channel);
            call.sockets = std::move(channel.value().sockets);
            return run_unary(call, canceller);
        };
    // shared_blocking_threads keeps only a weak reference itself. This local holds the pool in the
    // coroutine frame until the awaited job has finished.
    const std::shared_ptr<BlockingThreads> threads = shared_blocking_threads();
    auto outcome = co_await run_blocking<EngineResult<EngineResponse>>(*threads, std::move(work));
    co_return outcome;
}

}  // namespace morvane::engine::protocol::grpc
