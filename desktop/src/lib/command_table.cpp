/*
 * Registers commands and hands each call to the handler found under its name. That handler is
 * entered on the dispatching thread, and the way the command was added decides where its work then
 * runs.
 */
#include "lib/command_table.hpp"

#include <cassert>

namespace morvane::desktop {

void CommandTable::add(std::string name, Mode mode, Handler handler) {
    [[maybe_unused]] auto [it, inserted] = entries_.emplace(std::move(name), Entry{mode, std::move(handler)});
    assert(inserted && "a command name is registered once");
}

SerialQueue::~SerialQueue() {
    // Waits for posted work to finish, so whatever that work refers to must outlive the queue.
    if (worker_) worker_->join();
}

asio::thread_pool& SerialQueue::worker() {
    // Posts may come from several threads; the lock makes them share one pool, whose single thread
    // keeps items in order.
    std::lock_guard lock(mutex_);
    if (!worker_) worker_.emplace(1);
    return *worker_;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

std::string CommandTable::failed(const std::string& command, const std::exception& e) {
    return fmt::format("command {} failed: {}", command, e.what());
}

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

bool Dispatcher::dispatch(Call&& call) const {
    const auto* entry = table_.find(call.command);
    if (!entry) return false;
    entry->handler(std::move(call), env_);
    return true;
}

void Dispatcher::dispatch_or_not_found(Call&& call) const {
    const auto* entry = table_.find(call.command);
    // The call has not been moved from yet, so its responder can still answer.
    if (!entry) return call.responder.answer(Reply::failure(not_found(call.command)));
    entry->handler(std::move(call), env_);
}

}  // namespace morvane::desktop
