#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

namespace morvane::engine::transport {

// How one transfer ended. `message` is the client's own description of a failure.
struct TransferEnd {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    std::string message;
    // How long the transfer waited before the client first acted on it, which the client's own
    // instants leave out: one started while others run leaves with the next batch of starts.
    std::uint64_t queued_us = 0;

    bool ok() const { return code == CURLE_OK && !cancelled; }
};

// Cumulative instants of one transfer in microseconds from its start, as the client reports
// them, and how many new connections it opened (0 over a pooled connection). Over a pooled
// connection the connection's own instants (lookup, connect, TLS) are 0.
struct TransferTimings {
    std::uint64_t name_lookup_us = 0;
    std::uint64_t connect_us = 0;
    std::uint64_t tls_us = 0;
    std::uint64_t first_byte_us = 0;
    std::uint64_t total_us = 0;
    long new_connections = 0;
};

TransferTimings read_timings(CURL* easy);

// The final response head of a transfer, read as it arrived: interim 1xx heads are skipped.
struct ResponseHead {
    long status = 0;
    std::vector<std::string> lines;           // the header lines, without the status line and line ends
    std::optional<std::string> redirect_url;  // the Location of a redirect, as written
};

// A head's Location as written, a folded one whole; none without a Location. The send resolves
// it against the URL it sent, by the same reader that read that URL.
std::optional<std::string> redirect_location(const std::vector<std::string>& lines);

// What a streamed transfer hands over, in order: its head, then each body frame as the
// client read it (after undoing a content coding), then its end with the trailers. A transfer
// that fails before its head hands over only its end.
struct StreamPiece {
    enum class Kind { Head, Frame, End };
    Kind kind = Kind::End;
    ResponseHead head;
    std::string frame;
    TransferEnd end;
    std::vector<std::string> trailers;  // on the end: the trailer section's lines, folds joined
};

// The most idle connections a multi keeps for reuse. Left to the client, the limit follows the
// transfers running when a connection comes back, so the tail of a burst of sends would close
// most of what the burst opened and the next burst would connect afresh.
inline constexpr long kept_connections = 256;

// The most idle easy handles a multi keeps for reuse, as many as the connections it keeps: a
// fresh handle costs its allocation and setup again, and an idle one some 20 KiB of buffers.
inline constexpr std::size_t kept_handles = kept_connections;

// One curl multi handle driven by the Asio runtime: sockets and the client's timer are waited
// on by the runtime, so any number of transfers run without a thread each. Thread-safe.
class CurlMulti {
    struct Impl;

public:
    explicit CurlMulti(boost::asio::any_io_executor executor);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // An easy handle for this multi's transfers: an idle one when there is one, else a new one.
    // Given back, it is reset to the client's defaults and taken off any share, so the next
    // transfer on it inherits none of this one's options, headers, credentials or cookie jar.
    // It must not be given back while a transfer on it runs.
    class Handle {
    public:
        Handle() = default;
        ~Handle() { give_back(); }
        Handle(Handle&& other) noexcept
            : impl_(std::move(other.impl_)),
              easy_(std::exchange(other.easy_, nullptr)),
              cookie_engine_(other.cookie_engine_),
              configuration_(other.configuration_),
              kept_(other.kept_) {}
        Handle& operator=(Handle&&) = delete;
        CURL* get() const { return easy_; }
        void give_back();

        // Whether the client's cookie engine was switched on for this handle. The reset keeps it
        // on, but with the share gone the handle reads and keeps no cookies until given a store.
        bool cookie_engine_on() const { return cookie_engine_; }
        void cookie_engine_switched_on() { cookie_engine_ = true; }

        // A reset and the same options set again cost a send some 8,000 instructions, an eighth
        // of its transfer. A user that sets a known, fixed set of options names that configuration
        // by a number other than 0 and keeps it: given back, the handle then keeps its options,
        // losing only its header list and its share. Taken again, it names the configuration it
        // holds, 0 for the client's defaults; `reset` brings any handle back to those.
        std::uint64_t configuration() const { return configuration_; }
        void keep_configuration(std::uint64_t configuration) { kept_ = configuration; }
        void reset();

    private:
        friend class CurlMulti;
        Handle(std::shared_ptr<Impl> impl, CURL* easy, bool cookie_engine, std::uint64_t configuration)
            : impl_(std::move(impl)), easy_(easy), cookie_engine_(cookie_engine), configuration_(configuration) {}
        std::shared_ptr<Impl> impl_;
        CURL* easy_ = nullptr;
        bool cookie_engine_ = false;
        std::uint64_t configuration_ = 0;  // what the handle held when taken
        std::uint64_t kept_ = 0;           // what it holds when given back; 0 resets it
    };
    Handle handle();
    std::size_t idle_handles() const;

    // Performs one prepared easy handle, which must stay alive until this completes. Cancelling
    // the awaiting coroutine takes the handle out of the multi at once and ends with `cancelled`.
    boost::asio::awaitable<TransferEnd> perform(CURL* easy);

    // A transfer whose pieces are taken one by one as they arrive. While a frame waits to be
    // taken the transfer is paused, so a slow reader holds at most one frame besides the
    // client's own buffer. Destroying the stream abandons a transfer still running.
    class Stream {
    public:
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // Cancelling the awaiting coroutine abandons the transfer and yields its end, cancelled.
        boost::asio::awaitable<StreamPiece> next();

        // Takes what the client read of the body, inside the client's own callback. Taking less
        // than it is given ends the transfer with CURLE_WRITE_ERROR.
        using Writer = std::function<std::size_t(const char*, std::size_t)>;

        // Abandons the transfer from anywhere, as cancelling `next` would: the piece after those
        // already waiting is its end, cancelled.
        void abandon();

        // Whether the stream's deadline passed, which abandoned it as `abandon` does.
        bool deadline_passed() const;
        // From here on the deadline no longer applies. Answers whether it had passed already.
        bool lift_deadline();

    private:
        friend class CurlMulti;
        struct State;
        struct Initiation;
        Stream(std::shared_ptr<Impl> impl, CURL* easy);
        std::shared_ptr<Impl> impl_;
        std::shared_ptr<State> state_;
    };

    // What a reader decides at a transfer's final head, inside the client's own callback.
    enum class AtHead {
        HandOver,  // the head is handed over, then each frame
        Write,     // the body goes to the writer as a plain transfer's does; only the end is handed over
        Stop,      // the transfer ends here, with CURLE_WRITE_ERROR
    };
    using HeadRule = std::function<AtHead(ResponseHead&)>;

    // Starts a prepared easy handle, which must outlive the stream; the stream takes over its
    // header and write callbacks. Without a rule every head is handed over. A reader that wants
    // most replies whole and only some piece by piece says which at the head: the others then
    // wake it once, for their end, instead of for their head and again for their end. Past its
    // deadline, until that is lifted, the transfer is abandoned. The multi's own timer keeps it:
    // a timer of the stream's own would be set and cancelled again for every send.
    std::unique_ptr<Stream> stream(CURL* easy, HeadRule rule = {}, Stream::Writer writer = {},
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    struct Initiation;
    std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::engine::transport
