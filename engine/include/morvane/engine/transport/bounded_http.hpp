#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

#include <morvane/engine/transport/curl_multi.hpp>
#include <morvane/schema/result.hpp>

// The one HTTP client of every caller but the send road: cloud, identity services, AI, spec and
// discovery fetches, plugin downloads, script fetch.
namespace morvane::engine::transport {

inline constexpr std::chrono::milliseconds default_connect_limit{30'000};
inline constexpr std::chrono::milliseconds default_stall_limit{60'000};
inline constexpr std::chrono::milliseconds default_event_stall_limit{120'000};
inline constexpr std::chrono::milliseconds default_total_limit{120'000};
inline constexpr std::size_t default_reply_bytes = std::size_t{16} << 20;

// What one call may take. Every limit is always on: a caller changes a value by name
// (`Limits{.total = std::chrono::minutes(15)}`), and a zero stands for the default, never for
// "unbounded".
struct Limits {
    std::chrono::milliseconds connect = default_connect_limit;          // to open the connection
    std::chrono::milliseconds stall = default_stall_limit;              // with no byte either way
    std::chrono::milliseconds event_stall = default_event_stall_limit;  // an event stream with no content event
    std::chrono::milliseconds total = default_total_limit;              // the whole call, redirects included
    std::size_t reply_bytes = default_reply_bytes;                      // the body, counted once decoded

    Limits effective() const;
    bool operator==(const Limits&) const = default;
};

struct Call {
    std::string method = "GET";
    std::string url{};
    std::vector<std::string> headers{};  // "name: value"; "name:" removes one the client would add
    std::optional<std::string> body{};
    Limits limits{};
    // Redirects followed by the client itself, at most 10, over http and https only; it keeps
    // Authorization and Cookie headers from other hosts.
    bool follow_redirects = false;
    // Plain http too; false admits https only.
    bool allow_http = true;
    // The caller's own settings (trust, proxy, a cookie share), applied before the client's: the
    // limits, schemes and body handling are the client's and cannot be undone here.
    std::function<void(CURL*)> configure{};
};

struct Reply {
    long status = 0;
    std::vector<std::string> headers;  // "name: value" lines of the final response head
    std::string body;

    // The first value of a header, its name compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// The HTTP client's bound on a request's head: the request line and every header line.
inline constexpr std::size_t max_request_head_bytes = std::size_t{1} << 20;

// Why a request cannot go out because of its size, before the client is asked: a URL past the
// bound. A head past it the client reports as running out of memory, having sent nothing: then
// `head_past_bound` says so, and none otherwise.
std::optional<std::string> url_too_long(std::string_view url);
std::optional<std::string> head_past_bound(CURL* easy, CURLcode code);

// "30 seconds", "1.5 seconds", "250 ms".
std::string limit_text(std::chrono::milliseconds limit);

// POST, PUT, DELETE and every other method but GET, HEAD and OPTIONS: the transport never sends
// one of these twice.
bool resend_unsafe(std::string_view method);

// A reply read piece by piece: the head, then each body frame, then the end. The limits hold
// between pieces; `content_arrived` tells the stream that a content event came, which restarts
// its event-stall clock (keep-alive pings do not).
class ReplyStream {
public:
    ~ReplyStream();
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;

    // An end that is not ok carries the client's description of why in `end.message`.
    boost::asio::awaitable<StreamPiece> next();
    void content_arrived();

private:
    friend class BoundedHttp;
    struct State;
    explicit ReplyStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Runs calls on one curl multi per executor, made when a call first runs there. It must not
// outlive the executors it served. Thread-safe.
class BoundedHttp {
public:
    BoundedHttp();
    ~BoundedHttp();
    BoundedHttp(const BoundedHttp&) = delete;
    BoundedHttp& operator=(const BoundedHttp&) = delete;

    // The whole reply, or the client's description of why there is none ("the reply is larger
    // than N bytes", "the server sent nothing for 60 seconds", …). Every status is a reply.
    boost::asio::awaitable<schema::Result<Reply>> send(Call call);

    // The reply as it arrives. The stream holds at most one frame besides the client's buffer.
    boost::asio::awaitable<schema::Result<std::unique_ptr<ReplyStream>>> stream(Call call);

    std::shared_ptr<CurlMulti> multi_for(const boost::asio::any_io_executor& executor);

private:
    std::mutex mutex_;
    std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<CurlMulti>>> multis_;
};

// `send` for a thread that may block (no runtime): the same limits and texts.
schema::Result<Reply> send_blocking(const Call& call);

}  // namespace morvane::engine::transport
