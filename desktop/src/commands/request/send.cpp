#include "commands/request/send.hpp"

#include "commands/request/reply.hpp"
#include "commands/request/streaming.hpp"
#include "commands/sent_credentials.hpp"
#include "lib/command_table.hpp"
#include "lib/runtime.hpp"
#include "mcp/bridge.hpp"
#include "plugins/sql.hpp"

#include <chrono>

#include <boost/asio/use_awaitable.hpp>

#include "morvane/engine/run_on.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::request {

namespace asio = boost::asio;

asio::awaitable<schema::Result<engine::protocol::EngineResponse>> engine_send(engine::Engine& engine,
                                                                              PreparedSend& prepared,
                                                                              const SettingsLayers& layers,
                                                                              StreamDelivery* stream) {
    // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
    engine::SendCtx context = prepared.take_context();
    if (stream) context.event_stream = stream->handoff();
    // Nothing reads the matchers after the send.
    std::vector<schema::RouteMatcher> routes = std::move(prepared.routes);
    auto response = co_await engine.send_with_settings(prepared.request, prepared.environment, std::move(context),
                                                       std::move(routes), layers);
    if (!response) co_return std::move(response).error().to_error();
    co_return std::move(response).value();
}

namespace {

// What a send that writes its own history row reaches besides the engine.
struct SendServices {
    plugins::OpenDatabases& databases;
    Runtime& runtime;
    mcp::Bridge& agents;
};

Reply reply_of(schema::Result<schema::Json> answer) {
    if (!answer) return Reply::failure(answer.error().message);
    return Reply::result(std::move(answer).value());
}

// An agent's result that needs no shaping goes to the agent from here, with the id of the row just
// written, on its way to the page: the page then only logs the call. The reply says so, and the
// page does not answer the call again.
schema::Json answer_agent(schema::Json reply, const SendArgs& args, SendServices services) {
    if (!args.agentReply) return reply;
    auto result = whole_agent_result(reply, args.agentReply->bodyCap);
    if (!result) return reply;
    services.agents.reply(args.agentReply->id, std::move(*result), std::nullopt);
    reply["agentAnswered"] = true;
    return reply;
}

// The reply with the id of the history row written for it; a row that could not be written answers
// its reason for the page's History view, and the reply goes all the same. The agent is answered on
// the thread that wrote the row, the moment its id is known: the way back to the runtime's threads
// is the page's alone.
asio::awaitable<schema::Json> with_history_row(schema::Json reply, const SendArgs& args,
                                               const std::vector<std::string>& hidden, SendServices services) {
    const HistoryRowInput& row = *args.historyRow;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    schema::Json values = history_row_values(reply, row, hidden, now.count());
    // The write can wait for the disk and for the page's own statements: off the runtime's threads.
    co_return co_await engine::run_on(services.runtime.blocking(), [&] {
        auto written = services.databases.databases->execute(row.db, std::string(insert_run_statement), values);
        if (written) reply["runId"] = (*written)[1];
        else reply["historyError"] = written.error().message;
        return answer_agent(std::move(reply), args, services);
    });
}

// From the settings secrets to the reply: the part of the frame every single-shot send shares.
// With `stream`, a reply typed as an event stream goes to the page as it arrives and the answer is
// that of the streamed send.
asio::awaitable<Reply> send_prepared(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                     PreparedSend prepared, SendArgs& args, SendServices services,
                                     StreamDelivery* stream = nullptr) {
    const SettingsLayers layers = args.sendSettings ? std::move(*args.sendSettings) : SettingsLayers{};
    prepared.secrets = request_secrets(engine, prepared.request, layers, prepared.providers, prepared.workspace_dir,
                                       prepared.project_id);
    // Hidden here, where the send's secrets are at hand, the reply crosses to the page once.
    const bool hide = args.hideSentCredentials.value_or(false);
    std::vector<std::string> secrets;
    if (hide)
        for (const auto& [name, value] : prepared.secrets) secrets.push_back(value);
    // The send takes the secrets over; the tests keep those they name.
    const schema::TextMap test_secrets =
        prepared.request.tests ? engine::chain::secrets_named(*prepared.request.tests, prepared.secrets) : schema::TextMap{};
    auto send = engine_send(engine, prepared, layers, stream);
    auto response = co_await registered(sends, args.sendId, std::move(send));
    if (stream && stream->opened()) {
        // The tab's kept body is an earlier reply's now.
        if (args.sendId) bodies.forget(*args.sendId);
        std::optional<schema::Error> failure;
        if (!response) failure = std::move(response).error();
        co_return reply_of(stream->finish(failure));
    }
    if (!response) co_return Reply::failure(response.error().message);
    auto reply = to_send_response(engine, std::move(response).value(), prepared.request, prepared.environment, test_secrets,
                                  args.specResponses ? std::move(*args.specResponses)
                                                     : std::vector<schema::DeclaredResponse>{},
                                  bodies, args.sendId);
    if (!hide) co_return page_reply(std::move(reply));
    // The jar's cookies count as sent: the engine adds them to a send past what its reply records.
    for (engine::protocol::CookieInfo& cookie : engine.cookies()) secrets.push_back(std::move(cookie.value));
    schema::Json sent = write_json(std::move(reply));
    // The request names the members that carry a credential (a login's password in its body),
    // which the reply's record of what went out does not hold.
    const schema::Json request = schema::write_json(prepared.request);
    if (!args.historyRow) {
        const std::vector<std::string> hidden = sent_credentials::values_to_hide(sent, secrets, {&request});
        co_return Reply::result(sent_credentials::without_values(std::move(sent), hidden));
    }
    // One list hides the reply and the row that records it, so each text is read once.
    const std::vector<std::string> hidden = history_row_hidden(sent, *args.historyRow, request, secrets);
    co_return Reply::result(
        co_await with_history_row(sent_credentials::without_values(std::move(sent), hidden), args, hidden, services));
}

// The ad-hoc request of a send that names its endpoint as `target`: always a POST.
schema::Request targeted_request(schema::Protocol protocol, SendArgs& args) {
    schema::Request request;
    request.name = "ad-hoc";
    request.protocol = protocol;
    request.method = schema::HttpMethod::Post;
    request.url = std::move(args.target);
    request.headers = std::move(args.headers);
    request.tests = std::move(args.tests);
    return request;
}

}  // namespace

asio::awaitable<Reply> send_request(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                    plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents,
                                    SendArgs args, std::optional<Channel> on_event) {
    auto prepared = prepare_send(args);
    if (!prepared) co_return Reply::failure(prepared.error().message);
    prepared->request.tests = std::move(args.tests);
    std::optional<StreamDelivery> stream;
    if (on_event) stream.emplace(std::move(*on_event));
    co_return co_await send_prepared(engine, sends, bodies, std::move(prepared).value(), args,
                                     SendServices{databases, runtime, agents}, stream ? &*stream : nullptr);
}

asio::awaitable<Reply> send_graphql(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                    plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents,
                                    SendArgs args) {
    schema::Request request = targeted_request(schema::Protocol::Graphql, args);
    request.graphql = schema::GraphqlCall{std::move(args.document), std::move(args.variables),
                                          std::move(args.operationName)};
    PreparedSend prepared = prepare_built(std::move(request), args);
    co_return co_await send_prepared(engine, sends, bodies, std::move(prepared), args,
                                     SendServices{databases, runtime, agents});
}

asio::awaitable<Reply> send_mcp(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents,
                                SendArgs args) {
    schema::Request request = targeted_request(schema::Protocol::Mcp, args);
    request.mcp = schema::McpCall{std::move(args.tool), std::move(args.arguments)};
    PreparedSend prepared = prepare_built(std::move(request), args);
    co_return co_await send_prepared(engine, sends, bodies, std::move(prepared), args,
                                     SendServices{databases, runtime, agents});
}

asio::awaitable<Reply> send_grpc(engine::Engine& engine, SendRegistry& sends, ResponseBodyStore& bodies,
                                 plugins::OpenDatabases& databases, Runtime& runtime, mcp::Bridge& agents,
                                 SendArgs args) {
    schema::Request request = targeted_request(schema::Protocol::Grpc, args);
    request.grpc = grpc_call_of(args);
    PreparedSend prepared = prepare_built(std::move(request), args);
    co_return co_await send_prepared(engine, sends, bodies, std::move(prepared), args,
                                     SendServices{databases, runtime, agents});
}

schema::Result<schema::Json> grpc_describe(const engine::Engine& engine, const std::string& proto_path,
                                           const std::optional<std::string>& workspace_dir) {
    auto placed = descriptor_file(engine, proto_path, workspace_dir);
    if (!placed) return std::move(placed).error();
    std::optional<std::filesystem::path> project;
    if (workspace_dir) project = *workspace_dir;
    auto described = engine::protocol::grpc::describe_proto(*placed, project);
    if (!described) return described.error().to_error();
    return engine::protocol::grpc::write_json(described.value());
}

bool cancel_send(SendRegistry& sends, const std::string& send_id) { return sends.cancel(send_id); }

void register_commands(CommandTable& table) {
    const auto sends = std::tuple(state<engine::Engine>, state<SendRegistry>, state<ResponseBodyStore>,
                                  state<plugins::OpenDatabases>, runtime_handle, state<mcp::Bridge>);
    const auto add = [&](std::string name, auto fn, auto... keys) {
        std::apply([&](auto... shared) { table.async(std::move(name), fn, shared..., keys...); }, sends);
    };
    add("send_request", send_request, send_request_keys, optional_on_event);
    add("send_graphql", send_graphql, send_graphql_keys);
    add("send_mcp", send_mcp, send_mcp_keys);
    add("send_grpc", send_grpc, send_grpc_keys);
    table.sync("grpc_describe", grpc_describe, state<engine::Engine>, key<std::string>("protoPath"),
               key<std::optional<std::string>>("workspaceDir"));
    table.async("send_request_streaming", send_request_streaming, state<engine::Engine>, state<SendRegistry>,
                send_streaming_keys, on_event, key<std::optional<std::string>>("sendId"));
    table.sync("cancel_send", cancel_send, state<SendRegistry>, key<std::string>("sendId"));
    table.sync("save_response_body", save_response_body, state<ResponseBodyStore>, key<std::string>("sendId"),
               key<std::string>("path"));
}

}  // namespace morvane::desktop::commands::request
