#include "lib/runtime.hpp"

#include <algorithm>

namespace morvane::desktop {

Runtime::Runtime(unsigned workers)
    : work_(context_.get_executor()), blocking_(4), transport_work_(transport_.get_executor()) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
    transport_thread_ = std::thread([this] { transport_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    transport_work_.reset();
    transport_.stop();
    transport_thread_.join();
    blocking_.stop();
    blocking_.join();
}

unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

}  // namespace morvane::desktop
