#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/http/client.hpp>
#include <morvane/engine/protocol/http/cookie_jar.hpp>
#include <morvane/engine/protocol/protocol_handler.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/engine/protocol/stream_event.hpp>
#include <morvane/engine/settings/effective_settings.hpp>
#include <morvane/engine/transport/curl_multi.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::protocol::http {

// The headers that never follow a redirect to another origin, in the order notes list them. An
// AWS session token is a bearer credential of its own: without the signature it still buys access.
inline constexpr std::string_view sensitive_headers[] = {"authorization",       "cookie",           "cookie2",
                                                         "proxy-authorization", "www-authenticate", "x-amz-security-token"};

using protocol::PlacedCredentials;

// The sensitive headers the request carries, then the placed credential headers it carries,
// lower case, in that order, without repeats.
std::vector<std::string> note_dropped_headers(const schema::Request& request, const PlacedCredentials& placed = {});

// The most body bytes a send reads, once decoded, when no size cap is set: a larger response
// could be neither shown nor kept, and a small compressed answer can decode to far more.
inline constexpr std::uint64_t decoded_body_ceiling = std::uint64_t{1} << 30;

// The bytes of a file body.
EngineResult<std::string> read_body_file(const std::optional<std::string>& path);

// The engine's HTTP handler: engine-wide send options, two default clients, a cache of
// clients for other settings, the cookie jar, and the send with its own redirect loop.
class HttpProtocol : public ProtocolHandler {
public:
    static constexpr std::size_t client_cache_size = 8;

    explicit HttpProtocol(boost::asio::any_io_executor executor, TrustStoreLocation trust = {},
                          std::uint64_t body_ceiling = decoded_body_ceiling);
    ~HttpProtocol() override;
    HttpProtocol(const HttpProtocol&) = delete;
    HttpProtocol& operator=(const HttpProtocol&) = delete;

    settings::SendOptions options() const;
    // Rebuilds the default clients and empties the cache; the jar keeps its cookies.
    void set_options(settings::SendOptions options);
    // The request's own settings over the engine-wide options, with no other layer.
    settings::EffectiveSettings unlayered(const std::optional<schema::SendSettings>& own) const;

    EngineResult<ClientPtr> client_for(const schema::Request& request, const settings::EffectiveSettings& settings,
                                       const schema::TextMap& secrets);
    std::size_t cached_clients() const;

    // Cancelling the awaiting coroutine ends the send at once.
    boost::asio::awaitable<EngineResult<EngineResponse>> send(schema::Request request) override;
    boost::asio::awaitable<EngineResult<EngineResponse>> send_with(schema::Request request,
                                                                   HandlerContext context) override;
    boost::asio::awaitable<EngineResult<EngineResponse>> send_with(schema::Request request,
                                                                   settings::EffectiveSettings settings,
                                                                   schema::TextMap secrets,
                                                                   PlacedCredentials placed = {});
    // `send_with`, except that a reply whose final head is typed as an event stream goes to
    // `handoff` as `send_streaming_with` hands a reply over; the answer then holds its head only
    // (`streamed`). Any other reply is read, timed and capped as `send_with` reads it.
    boost::asio::awaitable<EngineResult<EngineResponse>> send_handing_off(schema::Request request,
                                                                          HandlerContext context,
                                                                          EventStreamHandoff handoff);
    // `send` for scripts: any method token goes out exactly as written, and a body without a
    // content type of the request's own goes without a Content-Type line at all.
    boost::asio::awaitable<EngineResult<EngineResponse>> send_as_written(schema::Request request, std::string method);

    // The same exchange with the response handed to `sink` as it arrives: open with the head
    // the redirects end at, a chunk per body frame, done at the end. No timeout and no size cap
    // apply, so a stream lasts until the server ends it or the awaiting coroutine is cancelled.
    boost::asio::awaitable<EngineResult<StreamOutcome>> send_streaming_with(schema::Request request,
                                                                            HandlerContext context, StreamSink sink,
                                                                            StreamRoom room = {});

    std::vector<CookieInfo> cookies() const { return jar_->cookies(); }
    bool remove_cookie(std::string_view domain, std::string_view path, std::string_view name) {
        return jar_->remove_cookie(domain, path, name);
    }
    void clear_cookies() { jar_->clear(); }

private:
    struct DefaultClient {
        ClientPtr client;
        std::optional<EngineError> error;  // why the client could not be built
    };
    struct Defaults {
        DefaultClient with_jar;
        DefaultClient without_jar;
    };
    Defaults build_defaults(const settings::SendOptions& options) const;
    // `as_written`: the method of `send_as_written`, none for a request document's own. With a
    // `handoff`, the transfer is read piece by piece and timed here rather than by the client, so
    // that a reply typed as an event stream can go on as a stream past the timeout.
    // The request boxed, as the answer keeps it: the frame every send allocates held it twice
    // over, as the parameter and in the answer it returns.
    boost::asio::awaitable<EngineResult<EngineResponse>> exchange(schema::Boxed<schema::Request> request,
                                                                  settings::EffectiveSettings settings,
                                                                  schema::TextMap secrets, PlacedCredentials placed,
                                                                  std::optional<std::string> as_written,
                                                                  std::optional<EventStreamHandoff> handoff);

    TrustStoreLocation trust_;
    std::uint64_t body_ceiling_;
    transport::CurlMulti multi_;
    std::shared_ptr<CookieJar> jar_;
    mutable std::shared_mutex options_mutex_;
    settings::SendOptions options_;
    settings::EffectiveSettings own_less_;  // `unlayered` of a request without settings of its own, under options_mutex_
    mutable std::shared_mutex defaults_mutex_;
    Defaults defaults_;
    mutable std::mutex cache_mutex_;
    std::list<std::pair<ClientKey, ClientPtr>> cache_;
};

}  // namespace morvane::engine::protocol::http
