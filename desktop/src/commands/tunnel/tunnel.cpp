/*
 * Carries out the tunnel commands on two sides: the cloud's HTTP API, which creates, lists and
 * deletes tunnel records, and the local manager, which runs the tunnels. Starting posts to the
 * cloud first, then hands the reply's connect URL and token to the manager. Stopping goes the
 * other way, ending the local tunnel before deleting the cloud's record. Each cloud call loads the
 * account anew, and the start and list commands fail without one.
 */
#include "commands/tunnel/tunnel.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/test_origin.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::tunnel {

namespace asio = boost::asio;

namespace {

std::optional<std::string>& test_origin() {
    static std::optional<std::string> origin;
    return origin;
}

Json json_body(std::uint16_t port, const std::string& label) {
    Json body = Json::object();
    body["localPort"] = port;
    body["label"] = label;
    return body;
}

// The delete call, bounded; its outcome does not matter.
asio::awaitable<void> delete_remote(Transfers& transfers, std::string id) {
    // With no account the call cannot be made, so the cloud's record is left as it is.
    const auto account = sync::load_account();
    if (!account) co_return;
    const std::string url = account->base_url + "/api/tunnels/" + sync::urlencode(id);
    auto ignored = co_await sync::cloud_request(transfers, *account, "DELETE", url, nullptr, delete_limit_ms);
    (void)ignored;
}

}  // namespace

// Call it before the first start: the origin is read when a tunnel starts, so tunnels already
// running keep their URL.
void apply_test_tunnel_url() {
    if (auto origin = loopback_test_origin("MORVANE_TEST_TUNNEL_URL", "ws://127.0.0.1:")) test_origin() = std::move(*origin);
}

std::string with_origin(const std::string& connect_url, const std::string& origin) {
    const std::size_t scheme = connect_url.find("://");
    if (scheme == std::string::npos) return connect_url;
    const std::size_t path = connect_url.find_first_of("/?#", scheme + 3);
    return origin + (path == std::string::npos ? std::string() : connect_url.substr(path));
}

asio::awaitable<Result<Json>> tunnel_start(Transfers& transfers, TunnelManager& manager, AppHandle& app,
                                           std::uint16_t port, std::optional<std::string> label) {
    if (port == 0) co_return Error("choose a local port to expose");
    // Checked before the POST, so that a port already in use creates no record at the cloud.
    if (manager.port_in_use(port)) co_return Error::format("port {} is already tunneled", port);
    const auto account = sync::load_account();
    if (!account) co_return Error(std::string(not_signed_in));
    const std::string body = json_body(port, label.value_or("")).dump();
    const std::string url = account->base_url + "/api/tunnels";
    auto reply = co_await sync::cloud_request(transfers, *account, "POST", url, &body);
    if (!reply) co_return reply.error();
    auto value = sync::reply_json(*reply);
    if (!value) co_return value.error();
    auto created = sync::decoded<CreateTunnelResponse>(*value);
    if (!created) co_return created.error();
    // Refers into `created`, which must outlive it; only the token is moved out below, so
    // `remote.id` is still good for the refusal message.
    const RemoteTunnel& remote = created->tunnel;
    // The port is the one asked for, not the reply's `localPort`, which may be absent and then
    // reads 0.
    TunnelInfo info{remote.id, remote.url, remote.label, port, remote.expiresAt};
    std::string connect_url = remote.connectUrl;
    if (test_origin() && !connect_url.empty()) connect_url = with_origin(connect_url, *test_origin());
    // A tunnel that ends for good is deleted at the cloud too, so none lingers there unused.
    desktop::tunnel::Retire retire = [&transfers](std::string id) { return delete_remote(transfers, std::move(id)); };
    auto begun = manager.begin(app, info, std::move(connect_url), std::move(created->token),
                               co_await asio::this_coro::executor, retire);
    // The only refusal is an id a running tunnel owns: deleting it would end that tunnel at the
    // cloud, so the reply counts as a bad one and nothing is deleted.
    if (!begun) co_return Error::format("bad response: the service gave the id of a running tunnel ({})", remote.id);
    co_return schema::write_json(info);
}

// An id the manager does not stop is still a success, but then no delete is sent. `id` is moved
// only after stop() has used it.
asio::awaitable<Result<void>> tunnel_stop(Transfers& transfers, TunnelManager& manager, AppHandle& app, std::string id) {
    if (manager.stop(id, app)) co_await delete_remote(transfers, std::move(id));
    co_return Result<void>{};
}

Json tunnel_status(TunnelManager& manager) {
    Json list = Json::array();
    for (const auto& entry : manager.status()) list.push_back(schema::write_json(entry));
    return list;
}

asio::awaitable<Result<Json>> tunnel_list_remote(Transfers& transfers) {
    const auto account = sync::load_account();
    if (!account) co_return Error(std::string(not_signed_in));
    const std::string url = account->base_url + "/api/tunnels";
    auto reply = co_await sync::cloud_request(transfers, *account, "GET", url, nullptr, list_limit_ms);
    if (!reply) co_return reply.error();
    auto value = sync::reply_json(*reply);
    if (!value) co_return value.error();
    auto listed = sync::decoded<TunnelsResponse>(*value);
    if (!listed) co_return listed.error();
    Json out = Json::array();
    // Decoding and writing back limits the page to the fields of RemoteTunnel; other keys of the
    // reply are dropped.
    for (const RemoteTunnel& t : listed->tunnels) out.push_back(schema::write_json(t));
    co_return out;
}

}  // namespace morvane::desktop::commands::tunnel
