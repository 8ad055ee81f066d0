#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

namespace morvane::engine::transport {

// How one transfer ended. `message` is the client's own description of a failure.
struct TransferEnd {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    std::string message;

    bool ok() const { return code == CURLE_OK && !cancelled; }
};

// Cumulative instants of one transfer in microseconds from its start, as the client reports
// them, and how many new connections it opened (0 over a pooled connection).
struct TransferTimings {
    std::uint64_t name_lookup_us = 0;
    std::uint64_t connect_us = 0;
    std::uint64_t tls_us = 0;
    std::uint64_t first_byte_us = 0;
    std::uint64_t total_us = 0;
    long new_connections = 0;
};

TransferTimings read_timings(CURL* easy);

// One curl multi handle driven by the Asio runtime: sockets and the client's timer are waited
// on by the runtime, so any number of transfers run without a thread each. Thread-safe.
class CurlMulti {
public:
    explicit CurlMulti(boost::asio::any_io_executor executor);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Performs one prepared easy handle, which must stay alive until this completes. Cancelling
    // the awaiting coroutine takes the handle out of the multi at once and ends with `cancelled`.
    boost::asio::awaitable<TransferEnd> perform(CURL* easy);

private:
    struct Impl;
    struct Initiation;
    std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::engine::transport
