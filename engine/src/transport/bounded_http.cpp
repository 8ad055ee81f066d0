/*
 * Runs HTTP calls with libcurl under limits on connecting, stalling, total time and reply size,
 * and explains failures in terms of those limits. A Call gets its effective limits, moves into a
 * CallTransfer and has its easy handle set up by prepare_call. From there send awaits a shared
 * CurlMulti, send_blocking performs the transfer on the calling thread, and stream hands out a
 * ReplyStream whose next yields the head, the frames and the end. The CallTransfer must stay in
 * place until the transfer is over, as curl holds pointers into it.
 */
#include <morvane/engine/transport/bounded_http.hpp>

#include <strings.h>

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <morvane/engine/header_check.hpp>
#include <morvane/engine/transport/capped_body.hpp>
#include <morvane/engine/transport/head_lines.hpp>

#include "protocol/http/request_url.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::transport {

namespace asio = boost::asio;
using schema::Error;
using schema::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long max_call_redirects = 10;

// The client's own bound on a whole head, past which it fails the transfer as a receive error.
constexpr std::size_t client_head_bytes = 300 * 1024;

std::string_view trim_header_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One prepared call and everything its easy handle points at.
struct CallTransfer {
    // call is declared before body, so its limits are already set when body reads its cap from
    // them.
    explicit CallTransfer(Call c) : call(std::move(c)), body(call.limits.reply_bytes) {}
    ~CallTransfer() {
        // The handle goes first, since it still points at the header list.
        curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
    CallTransfer(const CallTransfer&) = delete;
    CallTransfer& operator=(const CallTransfer&) = delete;

    // Keeps the lines of the last head only: a redirect or an interim 1xx starts a new one.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<CallTransfer*>(self);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            transfer.lines.clear();
            transfer.head_seen = true;
            transfer.head_complete = false;
        } else if (transfer.head_complete && transfer.final_head) {
            // Trailers: no caller reads them, and they are no part of the head.
        } else if (line.empty()) {
            // The blank line ends a head. Its status tells an interim one, such as 103, from a
            // final one, after which further lines are trailers.
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            transfer.final_head = status >= 200;
            transfer.head_complete = transfer.head_seen;
        } else {
            add_head_line(transfer.lines, line);
        }
        // A different count would make curl abort the transfer.
        return size * count;
    }

    // Owns the request body for the whole transfer, because curl reads it in place.
    Call call;
    CURL* easy = curl_easy_init();
    curl_slist* header_list = nullptr;
    CappedBody body;
    std::vector<std::string> lines;
    bool head_seen = false;
    bool head_complete = false;
    bool final_head = false;
    // Starts zeroed, so that it reads as empty text when curl writes nothing.
    std::array<char, CURL_ERROR_SIZE> error_text{};
};

// The size test comes first so that line[name.size()] exists. The name must be followed by : or by
// ;, curl's form for a header with an empty value, so "Expectation: x" does not count as expect.
bool names_header(const std::vector<std::string>& lines, std::string_view name) {
    for (const std::string& line : lines) {
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0 &&
            (line[name.size()] == ':' || line[name.size()] == ';'))
            return true;
    }
    return false;
}

// Gives an error, or nothing when the handle is ready. With own_writer false no callbacks are
// installed here; stream asks for that because its pieces come from CurlMulti::Stream.
std::optional<Error> prepare_call(CallTransfer& transfer, bool own_writer) {
    CURL* easy = transfer.easy;
    if (!easy) return Error("the HTTP client could not start a transfer");
    const Call& call = transfer.call;
    // Runs before the settings below, so these win where both set the same option.
    if (call.configure) call.configure(easy);
    const char* schemes = call.allow_http ? "http,https" : "https";
    if (auto refused = url_too_long(call.url)) return Error(std::move(*refused));
    // The client's own conversion of a host in another script needs a UTF-8 locale.
    curl_easy_setopt(easy, CURLOPT_URL, protocol::http::with_ascii_host(call.url).c_str());
    // Set for the first request and for redirects alike, so without allow_http an https reply
    // cannot redirect the call to plain http.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    // Keeps curl from using signals for its timeouts, which do not go well with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The empty string offers each encoding this curl can decode and has it do the decoding, so
    // the writer receives decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, call.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_call_redirects);
    // After a redirect to another host curl leaves the credentials out.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);

    const Limits& limits = call.limits;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // The client counts the stall in whole seconds of less than one byte a second.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up: 1500 ms becomes 2 seconds, and 400 ms becomes 1, where rounding down would give
    // 0, which switches the check off.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.stall.count() + 999) / 1000));
    // A reused connection the peer closed would otherwise carry the call a second time: a
    // fresh one is never retried.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, resend_unsafe(call.method) ? 1L : 0L);

    // NOBODY, unlike a custom method, tells curl to expect no body after the reply's head.
    if (call.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (call.method == "GET" && !call.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // curl does not copy POSTFIELDS, so the empty string is static and outlives the transfer;
        // a given body lives on in transfer.call.
        static const std::string empty;
        const std::string& bytes = call.body ? *call.body : empty;
        if (call.body || call.method == "POST") {
            // An explicit size lets the body hold zero bytes; curl would otherwise measure it as a
            // C string.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
        }
        // A POST goes as the client's own, which turns into a GET on a 301, 302 or 303 as
        // browsers do; a custom method would be kept across them.
        if (call.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    // A reference, so that a list half built at an early return is still freed by the destructor.
    curl_slist*& list = transfer.header_list;
    for (const std::string& line : call.headers) {
        if (auto problem = header_line_problem(line)) return Error(std::move(*problem));
        list = curl_slist_append(list, line.c_str());
    }
    // The client would otherwise wait for a 100 answer before larger bodies.
    if (!names_header(call.headers, "expect")) list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (own_writer) {
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CallTransfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CappedBody::on_data);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.body);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> url_too_long(std::string_view url) {
    if (url.size() <= max_request_head_bytes) return std::nullopt;
    return fmt::format("the request's URL is too long: {} bytes, more than the {} bytes a request's head may hold",
                       url.size(), max_request_head_bytes);
}

std::optional<std::string> head_past_bound(CURL* easy, CURLcode code) {
    if (code != CURLE_OUT_OF_MEMORY) return std::nullopt;
    // Out of memory with no request byte sent is taken as a head that did not fit curl's bound;
    // once bytes have gone out, the cause is another.
    long sent = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
    if (sent != 0) return std::nullopt;
    return fmt::format("the request's URL and headers are too long: more than the {} bytes a request's head may hold",
                       max_request_head_bytes);
}

namespace {

// The client's description of a failed transfer, in the terms of the limits it ran under.
std::string call_failure(CURL* easy, const Call& call, CURLcode code, std::string_view message, bool head_seen,
                         bool head_complete) {
    const Limits& limits = call.limits;
    // Asked first, since the header-line case below has the same code.
    if (auto refused = head_past_bound(easy, code)) return std::move(*refused);
    // The client says it ran out of memory when a header line passes its own limit.
    if (code == CURLE_OUT_OF_MEMORY && !head_complete) {
        return fmt::format("a response header line is larger than {} KiB", CURL_MAX_HTTP_HEADER / 1024);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        if (message.starts_with("Operation too slow"))
            return fmt::format("the server sent nothing for {}", limit_text(limits.stall));
        // A connect time of zero means no connection was made. If the total limit is the shorter
        // one, it ran out first and the last message applies.
        curl_off_t connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0 && limits.connect <= limits.total)
            return fmt::format("could not connect within {}", limit_text(limits.connect));
        return fmt::format("no complete reply within {}", limit_text(limits.total));
    }
    if (code == CURLE_RECV_ERROR && message.starts_with("Too large response headers"))
        return fmt::format("the response's headers are larger than {} bytes", client_head_bytes);
    // These codes mean the connection broke. Once a head was seen, or for GET, HEAD and OPTIONS,
    // curl's own message is given instead.
    const bool dropped = code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
    if (dropped && !head_seen && resend_unsafe(call.method)) {
        return fmt::format("the connection closed before a reply came; a {} is not sent again", call.method);
    }
    return message.empty() ? std::string(curl_easy_strerror(code)) : std::string(message);
}

// Moves the headers and body out, so it is for one use, after the transfer has ended.
Reply reply_of_call(CallTransfer& transfer) {
    Reply reply;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.headers = std::move(transfer.lines);
    reply.body = std::move(transfer.body.text);
    return reply;
}

// Must run before the CallTransfer is built, as its constructor fixes the body cap.
Call with_effective_limits(Call call) {
    call.limits = call.limits.effective();
    return call;
}

}  // namespace

// A time of zero or less, or a size of zero, counts as unset and takes the default, so it does not
// switch the limit off.
Limits Limits::effective() const {
    Limits out = *this;
    const Limits defaults;
    if (out.connect.count() <= 0) out.connect = defaults.connect;
    if (out.stall.count() <= 0) out.stall = defaults.stall;
    if (out.event_stall.count() <= 0) out.event_stall = defaults.event_stall;
    if (out.total.count() <= 0) out.total = defaults.total;
    if (out.reply_bytes == 0) out.reply_bytes = defaults.reply_bytes;
    return out;
}

// 1000 gives "1 second", 30000 gives "30 seconds" and 1500 gives "1.5 seconds"; 1250 and 250 fit
// no shorter form and stay in ms.
std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms == 1000) return "1 second";
    if (ms % 1000 == 0) return fmt::format("{} seconds", ms / 1000);
    if (ms > 1000 && ms % 100 == 0) return fmt::format("{}.{} seconds", ms / 1000, (ms % 1000) / 100);
    return fmt::format("{} ms", ms);
}

// Stricter than idempotence: PUT and DELETE count as unsafe too. The comparison is case-sensitive.
bool resend_unsafe(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const std::string& line : headers) {
        const std::size_t colon = line.find(':');
        // Comparing the colon's position with the name's length rules out longer names that merely
        // begin alike. The first match wins.
        if (colon != name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) continue;
        return std::string(trim_header_blanks(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
}

BoundedHttp::BoundedHttp() = default;
BoundedHttp::~BoundedHttp() = default;

std::shared_ptr<CurlMulti> BoundedHttp::multi_for(const asio::any_io_executor& given) {
    // By the executor beneath a strand: a strand per task (each script fetch, each cancellable
    // command) would otherwise add a multi per call, kept as long as the client. The multi's
    // completions still run on each caller's own strand.
    const auto* strand = given.target<asio::strand<asio::any_io_executor>>();
    const asio::any_io_executor executor = strand ? strand->get_inner_executor() : given;
    // Held over search and insertion, so two callers on one executor cannot each add a multi.
    std::lock_guard lock(mutex_);
    for (auto& [known, multi] : multis_)
        if (known == executor) return multi;
    return multis_.emplace_back(executor, std::make_shared<CurlMulti>(executor)).second;
}

asio::awaitable<Result<Reply>> BoundedHttp::send(Call call) {
    const auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<CurlMulti> multi = multi_for(executor);
    auto transfer = std::make_unique<CallTransfer>(with_effective_limits(std::move(call)));
    if (auto refused = prepare_call(*transfer, true)) co_return std::move(*refused);
    const TransferEnd end = co_await multi->perform(transfer->easy);
    if (end.cancelled) co_return Error("the request was cancelled");
    // A reply past its cap is reported as such, whatever result curl gave.
    if (transfer->body.past_cap) co_return Error(transfer->body.too_large());
    if (!end.ok())
        co_return Error(call_failure(transfer->easy, transfer->call, end.code, end.message, transfer->head_seen,
                                     transfer->head_complete));
    co_return reply_of_call(*transfer);
}

Result<Reply> send_blocking(const Call& given) {
    CallTransfer transfer(with_effective_limits(given));
    if (auto refused = prepare_call(transfer, true)) return std::move(*refused);
    // send gets its message from TransferEnd; here curl writes it into transfer.
    curl_easy_setopt(transfer.easy, CURLOPT_ERRORBUFFER, transfer.error_text.data());
    const CURLcode code = curl_easy_perform(transfer.easy);
    if (transfer.body.past_cap) return Error(transfer.body.too_large());
    if (code != CURLE_OK)
        return Error(call_failure(transfer.easy, transfer.call, code, transfer.error_text.data(), transfer.head_seen,
                                  transfer.head_complete));
    return reply_of_call(transfer);
}

struct ReplyStream::State {
    State(Call call, asio::any_io_executor executor) : transfer(std::move(call)), timer(std::move(executor)) {}

    CallTransfer transfer;  // declared first, so the stream below is abandoned before its handle goes
    std::unique_ptr<CurlMulti::Stream> stream;
    asio::steady_timer timer;
    // Starts when the state is built, so waiting for the head counts towards event_stall as well.
    Clock::time_point last_content = Clock::now();
    std::size_t received = 0;
    bool head_seen = false;
    // Once set, next returns it again and no longer touches the stream.
    std::optional<StreamPiece> ended;

    StreamPiece end_with(std::string message) {
        StreamPiece piece;
        piece.end = TransferEnd{CURLE_ABORTED_BY_CALLBACK, false, std::move(message)};
        ended = piece;
        return piece;
    }
};

ReplyStream::ReplyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReplyStream::~ReplyStream() = default;

// next never moves this time itself: the reader calls this when content has come, so frames alone
// do not postpone the deadline.
void ReplyStream::content_arrived() { state_->last_content = Clock::now(); }

asio::awaitable<StreamPiece> ReplyStream::next() {
    using namespace asio::experimental::awaitable_operators;
    State& state = *state_;
    if (state.ended) co_return *state.ended;
    const Limits& limits = state.transfer.call.limits;
    state.timer.expires_at(state.last_content + limits.event_stall);
    // Whichever finishes first cancels the other; index 1 means the timer won.
    std::variant<StreamPiece, std::monostate> first =
        co_await (state.stream->next() || state.timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        co_return state.end_with(fmt::format("the stream sent no content for {}", limit_text(limits.event_stall)));
    }
    StreamPiece piece = std::get<0>(std::move(first));
    if (piece.kind == StreamPiece::Kind::Head) {
        state.head_seen = true;
    } else if (piece.kind == StreamPiece::Kind::Frame) {
        // Added up over the whole stream. The frame that passes the cap is not delivered; the
        // ending takes its place.
        state.received += piece.frame.size();
        if (state.received > limits.reply_bytes) co_return state.end_with(CappedBody(limits.reply_bytes).too_large());
    } else {
        if (piece.end.cancelled) {
            piece.end.message = "the request was cancelled";
        } else if (!piece.end.ok()) {
            const CallTransfer& transfer = state.transfer;
            piece.end.message = call_failure(transfer.easy, transfer.call, piece.end.code, piece.end.message,
                                             state.head_seen, state.head_seen);
        }
        state.ended = piece;
    }
    co_return piece;
}

asio::awaitable<Result<std::unique_ptr<ReplyStream>>> BoundedHttp::stream(Call call) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_unique<ReplyStream::State>(with_effective_limits(std::move(call)), executor);
    if (auto refused = prepare_call(state->transfer, false)) co_return std::move(*refused);
    // The handle must be fully set up before this, and state goes on owning it.
    state->stream = multi_for(executor)->stream(state->transfer.easy);
    co_return std::unique_ptr<ReplyStream>(new ReplyStream(std::move(state)));
}

}  // namespace morvane::engine::transport
