#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane/engine/mock/fault.hpp"
#include "morvane/engine/mock/spec.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::engine::mock {

// The largest request body a mock reads; a longer one is refused.
inline constexpr std::size_t default_max_body_bytes = 8388608;
// The refusal log keeps the most recent entries only.
inline constexpr std::size_t max_violations = 50;

struct MockConfig {
    std::optional<std::uint64_t> fault_seed;
    std::vector<std::uint16_t> fault_statuses;
    double fault_rate = 0;
    std::shared_ptr<const MockBodySource> bodies;
    std::size_t max_body_bytes = default_max_body_bytes;
    std::uint16_t port = 0;
    std::uint16_t validation_status = 400;
    std::string ip = "127.0.0.1";
    bool validate = true;
    bool cors = true;
};

struct MockViolation {
    std::string method;
    std::string path;
    std::string operation;
    std::vector<std::string> problems;
};

// Counters only grow; each request adds 1 to at most one of them.
struct StatsInner {
    std::vector<MockViolation> violations;
    std::uint64_t served = 0;
    std::uint64_t not_found = 0;
    std::uint64_t rejected = 0;
    std::uint64_t faulted = 0;
    std::uint64_t spec_errors = 0;
};

using MockStats = StatsInner;

// Held by the server's owner and by every request in flight; the lock is taken for one update
// or one snapshot, never across a wait.
class SharedStats {
public:
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        change(inner_);
    }
    MockStats snapshot() const {
        std::lock_guard lock(mutex_);
        return inner_;
    }

private:
    mutable std::mutex mutex_;
    StatsInner inner_;
};

struct Ctx {
    Ctx(MockConfig config, std::shared_ptr<const MockSpecSource> spec, std::shared_ptr<SharedStats> stats);

    MockConfig config;
    fault::FaultRoller faults;
    std::shared_ptr<const MockSpecSource> spec;
    std::shared_ptr<SharedStats> stats;
};

schema::Json to_json(const MockViolation& violation);
schema::Json to_json(const MockStats& stats);

}  // namespace morvane::engine::mock
