/*
 * Starts and ends the threads behind three executors: the worker pool, the blocking pool and the
 * single transport thread. The work guards keep both contexts running while idle, until `stop`
 * releases them.
 */
#include "lib/runtime.hpp"

#include <algorithm>

namespace morvane::desktop {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(context_.get_executor()), transport_work_(transport_.get_executor()) {
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
        for (unsigned i = 0; i < blocking_threads; ++i) blocking_threads_.emplace_back([this] { blocking_.attach(); });
        transport_thread_ = std::thread([this] { transport_.run(); });
    } catch (const std::system_error&) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the process, so the started threads are joined here.
        stop();
        throw;
    }
}

schema::Result<std::unique_ptr<Runtime>> Runtime::start(unsigned workers, unsigned blocking_threads) {
    try {
        return std::make_unique<Runtime>(workers, blocking_threads);
    } catch (const std::system_error& e) {
        return schema::Error::format("the app cannot start its worker threads: {}", e.what());
    }
}

Runtime::~Runtime() { stop(); }

// Joins every thread, so it must not be called from one of them. A second call returns at once.
void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    transport_work_.reset();
    transport_.stop();
    if (transport_thread_.joinable()) transport_thread_.join();
    blocking_.stop();
    for (auto& t : blocking_threads_) t.join();
}

// An unknown count is reported as 0 and gives 2 workers; 16 cores give 8.
unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

}  // namespace morvane::desktop
