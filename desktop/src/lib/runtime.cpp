#include "lib/runtime.hpp"

#include <algorithm>

namespace morvane::desktop {

Runtime::Runtime(unsigned workers) : work_(context_.get_executor()), blocking_(4) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
}

unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

}  // namespace morvane::desktop
