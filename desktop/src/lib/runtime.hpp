#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "morvane/schema/result.hpp"

namespace morvane::desktop {

namespace asio = boost::asio;

// The shared asynchronous runtime: one io_context run by a worker pool for asynchronous
// commands, servers and pumps, a separate pool for blocking work, and one thread for the
// engine's transfers.
class Runtime {
public:
    // Throws std::system_error when a thread cannot start, after ending those that did.
    explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = default_blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type executor() { return context_.get_executor(); }
    asio::thread_pool::executor_type blocking() { return blocking_.get_executor(); }
    // Where the engine's curl multi waits on its sockets and timer. On the pool, each event of a
    // transfer woke another worker to take over the reactor, about doubling a small send's time;
    // here the events stay on one thread, and only the transfer's end crosses to the pool.
    asio::io_context::executor_type transport() { return transport_.get_executor(); }

    // Stops taking work, lets what runs finish and joins the workers.
    void stop();

    static unsigned default_workers();
    static constexpr unsigned default_blocking_threads = 4;

    // The same, failing with a message when a thread cannot start.
    static schema::Result<std::unique_ptr<Runtime>> start(unsigned workers, unsigned blocking_threads);

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Run by threads of our own: a pool that starts its threads itself waits for ever on those
    // it did start when one cannot.
    asio::thread_pool blocking_{0};
    std::vector<std::thread> blocking_threads_;
    asio::io_context transport_{1};
    asio::executor_work_guard<asio::io_context::executor_type> transport_work_;
    std::vector<std::thread> threads_;
    std::thread transport_thread_;
    bool stopped_ = false;
};

}  // namespace morvane::desktop
