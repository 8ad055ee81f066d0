#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"

namespace morvane::engine::mock::fault {

inline constexpr std::uint16_t default_fault_statuses[] = {429, 500, 502, 503, 504};

// wyrand as in the final wyhash release: a seeded run repeats exactly.
std::uint64_t wyrand_next(std::uint64_t& state);
// An index below `n` (n > 0) by Lemire's multiply-shift with rejection, drawing from `state`.
std::uint64_t bounded_index(std::uint64_t& state, std::uint64_t n);

// Picks, now and then, one of an operation's own declared error responses in place of its answer.
class FaultRoller {
public:
    FaultRoller(double rate, std::vector<std::uint16_t> statuses, std::optional<std::uint64_t> seed);

    // A declared response to serve as a fault, or nothing. Requests without candidates, and every
    // request while the rate is 0, leave the generator alone.
    const spec::ResponseDoc* roll(const spec::ResolvedEndpoint& endpoint) const;

private:
    double rate_;
    std::vector<std::uint16_t> statuses_;
    std::optional<std::uint64_t> seed_;
    mutable std::mutex mutex_;
    mutable std::uint64_t rng_;
};

}  // namespace morvane::engine::mock::fault
