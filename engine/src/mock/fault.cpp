/*
 * Decides whether a request gets a declared error response instead of a normal one, and which. A
 * roll draws from one generator state under a mutex, so a fixed seed repeats the same decisions
 * for the same order of rolls.
 */
#include "morvane/engine/mock/fault.hpp"

#include <algorithm>
#include <random>

#include "morvane/engine/mock/router.hpp"

namespace morvane::engine::mock::fault {

namespace {

__extension__ using u128 = unsigned __int128;

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// [0, 1) from the top 63 bits; a rounding up to 1.0 draws again.
double unit(std::uint64_t& state) {
    for (;;) {
        const double u = static_cast<double>(wyrand_next(state) >> 1) * 0x1p-63;
        if (u < 1.0) return u;
    }
}

}  // namespace

// Advances `state` in place, then folds the two halves of a 128-bit product into one output.
std::uint64_t wyrand_next(std::uint64_t& state) {
    state += 0x2d358dccaa6c78a5ULL;
    const u128 product = static_cast<u128>(state) * (state ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

// Scales a 64-bit draw to [0, n) by taking the high half of the product. Low halves below 2^64 mod
// n are drawn again to keep the indexes equally likely; for n = 3 that is the value 0 alone. An n
// of 0 returns 0, so callers must rule out an empty range.
std::uint64_t bounded_index(std::uint64_t& state, std::uint64_t n) {
    u128 product = static_cast<u128>(wyrand_next(state)) * n;
    if (static_cast<std::uint64_t>(product) < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (static_cast<std::uint64_t>(product) < threshold) product = static_cast<u128>(wyrand_next(state)) * n;
    }
    return static_cast<std::uint64_t>(product >> 64);
}

FaultRoller::FaultRoller(double rate, std::vector<std::uint16_t> statuses, std::optional<std::uint64_t> seed)
    : rate_(rate), statuses_(std::move(statuses)), seed_(seed), rng_(seed ? *seed : random_seed()) {}

const spec::ResponseDoc* FaultRoller::roll(const spec::ResolvedEndpoint& endpoint) const {
    // Written as a negation so that a NaN rate also disables faults.
    if (!(rate_ > 0)) return nullptr;
    std::vector<const spec::ResponseDoc*> candidates;
    for (const spec::ResponseDoc& response : endpoint.responses) {
        const auto status = router::status_of(response.status);
        if (!status) continue;
        const bool listed = statuses_.empty()
                                ? std::ranges::find(default_fault_statuses, *status) != std::end(default_fault_statuses)
                                : std::ranges::find(statuses_, *status) != statuses_.end();
        if (listed) candidates.push_back(&response);
    }
    // Returns before the draw, so endpoints without a candidate do not shift a seeded sequence.
    if (candidates.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    // The draw is below 1.0, so a rate of 1 faults each time.
    if (unit(rng_) >= rate_) return nullptr;
    return candidates[bounded_index(rng_, candidates.size())];
}

}  // namespace morvane::engine::mock::fault
