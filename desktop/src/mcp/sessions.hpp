#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvane::desktop::mcp {

// The MCP sessions of one server, by id. Not locked: its owner holds one lock over each call.
// Every instant is passed in, so the expiry and eviction rules are tested without waiting.
template <class Handler>
class SessionTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t max_sessions = 64;
    static constexpr std::chrono::minutes idle_expiry{30};
    // At the cap a new session may only push out one nobody has used for this long: an agent
    // flooding `initialize` must not end a session another agent is working in.
    static constexpr std::chrono::minutes evictable_idle{1};

    struct Entry {
        std::shared_ptr<Handler> handler;
        Clock::time_point used;
        int busy = 0;  // requests and streams in progress
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };
    // What a call ended: their handlers go outside the owner's lock, since their end takes others.
    using Gone = std::vector<std::shared_ptr<Handler>>;

    // False when the table is full of sessions used within the last minute.
    bool create(const std::string& id, std::shared_ptr<Handler> handler, Clock::time_point now, Gone& gone) {
        expire(now, gone);
        if (sessions_.size() >= max_sessions) {
            auto oldest = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->second.busy != 0 || now - it->second.used < evictable_idle) continue;
                if (oldest == sessions_.end() || it->second.used < oldest->second.used) oldest = it;
            }
            if (oldest == sessions_.end()) return false;
            end(oldest, gone);
        }
        sessions_[id] = Entry{std::move(handler), now};
        return true;
    }

    // The session's handler and its end flag, marked busy until `release`; none when unknown.
    std::pair<std::shared_ptr<Handler>, std::shared_ptr<std::atomic<bool>>> acquire(const std::string& id,
                                                                                   Clock::time_point now, Gone& gone) {
        expire(now, gone);
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) return {};
        found->second.used = now;
        found->second.busy += 1;
        return {found->second.handler, found->second.ended};
    }

    // With `end_if_idle`, a session left with nothing in progress ends: its peer went away.
    void release(const std::string& id, Clock::time_point now, Gone& gone, bool end_if_idle = false) {
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) return;
        found->second.used = now;
        found->second.busy -= 1;
        if (end_if_idle && found->second.busy == 0) end(found, gone);
    }

    bool remove(const std::string& id, Gone& gone) {
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) return false;
        end(found, gone);
        return true;
    }

    void clear(Gone& gone) {
        while (!sessions_.empty()) end(sessions_.begin(), gone);
    }

    std::size_t size() const { return sessions_.size(); }

private:
    using Iterator = typename std::map<std::string, Entry>::iterator;

    void end(Iterator it, Gone& gone) {
        it->second.ended->store(true);
        gone.push_back(std::move(it->second.handler));
        sessions_.erase(it);
    }

    void expire(Clock::time_point now, Gone& gone) {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            if (it->second.busy == 0 && now - it->second.used > idle_expiry) end(it, gone);
            it = next;
        }
    }

    std::map<std::string, Entry> sessions_;
};

}  // namespace morvane::desktop::mcp
