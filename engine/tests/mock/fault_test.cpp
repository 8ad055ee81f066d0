/*
 * Checks the fault roller against a second implementation of its generator and its index pick, so
 * a changed random sequence shows up even when it still looks random. The reference functions take
 * their state by reference and advance it on each draw. Tests that compare sequences must
 * therefore draw in the same order and equally often as the roller does.
 */
#include "morvane/engine/mock/fault.hpp"

#include <map>

#include <gtest/gtest.h>

#include "mock/endpoints.hpp"

namespace {

using namespace morvane::engine;
using namespace morvane::engine::mock::testing;
using mock::fault::FaultRoller;
using morvane::schema::HttpMethod;

// The 128-bit product from 32-bit halves, written apart from the roller's own arithmetic.
void multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& high, std::uint64_t& low) {
    // The lower half of each cross product joins the middle sum and its upper half goes to the
    // high word; the sum of three 32-bit values cannot overflow. For a = b = 2^32 + 1 all four
    // products are 1, middle is 2, low is 2^33 + 1 and high is 1.
    const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32, b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const std::uint64_t middle = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    low = (middle << 32) | (ll & 0xffffffffu);
    high = hh + (lh >> 32) + (hl >> 32) + (middle >> 32);
}

std::uint64_t reference_wyrand(std::uint64_t& state) {
    state += 0x2d358dccaa6c78a5ULL;
    std::uint64_t high = 0, low = 0;
    multiply(state, state ^ 0x8bb84b93962eacc9ULL, high, low);
    return high ^ low;
}

std::uint64_t reference_index(std::uint64_t& state, std::uint64_t n) {
    std::uint64_t high = 0, low = 0;
    multiply(reference_wyrand(state), n, high, low);
    if (low < n) {
        // This is 2^64 mod n, the number of low words to reject so that the indexes are equally
        // likely. For n = 3 it is 1, so just low = 0 draws again. It is below n, which is why the
        // modulus can be skipped when low >= n.
        const std::uint64_t threshold = (~n + 1) % n;
        while (low < threshold) multiply(reference_wyrand(state), n, high, low);
    }
    return high;
}

TEST(Wyrand, MatchesAnIndependentImplementation) {
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xffffffffffffffffULL, 0x123456789abcdefULL}) {
        std::uint64_t ours = seed, theirs = seed;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(mock::fault::wyrand_next(ours), reference_wyrand(theirs)) << seed;
    }
}

TEST(BoundedIndex, MatchesAnIndependentImplementationAndStaysBelowN) {
    // For 2^63 + 1 the threshold is 2^63 - 1, so nearly half the draws are rejected and the redraw
    // loop really runs.
    for (std::uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1, 0xffffffffffffffffULL}) {
        std::uint64_t ours = 99, theirs = 99;
        for (int i = 0; i < 500; ++i) {
            const std::uint64_t index = mock::fault::bounded_index(ours, n);
            ASSERT_EQ(index, reference_index(theirs, n)) << n;
            ASSERT_LT(index, n);
        }
    }
}

spec::ResolvedEndpoint with_statuses(std::vector<std::string> statuses) {
    return endpoint(HttpMethod::Get, "/x", std::move(statuses));
}

TEST(FaultRoller, DrawsOnlyAmongDeclaredFaultStatuses) {
    struct Case {
        std::vector<std::string> declared;
        std::vector<std::uint16_t> statuses;
        std::vector<std::string> possible;  // empty: never faulted
    };
    // Rate 1.0 makes each roll with a candidate a fault. An empty status list stands for a default
    // set that takes 429 but not 404 or 418; a given list replaces it. Matching ignores the blanks
    // around 503, while default and 5XX are no candidates.
    const Case cases[] = {
        {{"200", "503"}, {}, {"503"}},
        {{"200", "404"}, {}, {}},
        {{"404", "503"}, {404}, {"404"}},
        {{" 503 ", "default", "5XX"}, {}, {" 503 "}},
        {{"429", "500", "502", "503", "504", "418"}, {}, {"429", "500", "502", "503", "504"}},
    };
    for (const Case& c : cases) {
        const auto e = with_statuses(c.declared);
        const FaultRoller roller(1.0, c.statuses, 7);
        for (int i = 0; i < 50; ++i) {
            const spec::ResponseDoc* fault = roller.roll(e);
            if (c.possible.empty()) {
                EXPECT_EQ(fault, nullptr);
                continue;
            }
            ASSERT_NE(fault, nullptr);
            EXPECT_NE(std::find(c.possible.begin(), c.possible.end(), fault->status), c.possible.end()) << fault->status;
        }
    }
}

TEST(FaultRoller, NeverFaultsAtRateZeroOrNotANumber) {
    const auto e = with_statuses({"500"});
    for (double rate : {0.0, -1.0, std::nan("")}) {
        const FaultRoller roller(rate, {}, 1);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(roller.roll(e), nullptr);
    }
}

TEST(FaultRoller, EqualSeedsGiveEqualDecisionsAndSkippedRequestsDrawNothing) {
    const auto eligible = with_statuses({"200", "429", "500"});
    const auto ineligible = with_statuses({"200"});
    const FaultRoller first(0.5, {}, 1234), second(0.5, {}, 1234);
    std::uint64_t reference = 1234;
    for (int i = 0; i < 200; ++i) {
        // Requests without candidates must not advance the generator.
        EXPECT_EQ(second.roll(ineligible), nullptr);
        const spec::ResponseDoc* a = first.roll(eligible);
        const spec::ResponseDoc* b = second.roll(eligible);
        ASSERT_EQ(a, b) << i;
        // The decision consumes one output; a fault consumes the pick's outputs too.
        double u = 0;
        // The shift leaves 63 bits, scaled to the range 0 to 1. A value near 2^63 can round up to
        // exactly 1.0 as a double and is then drawn again.
        do u = static_cast<double>(reference_wyrand(reference) >> 1) * 0x1p-63; while (u >= 1.0);
        if (u < 0.5) {
            const std::uint64_t index = reference_index(reference, 2);
            ASSERT_NE(a, nullptr) << i;
            // Index 0 is 429 and index 1 is 500, since 200 at position 0 is no candidate.
            EXPECT_EQ(a, &eligible.responses[1 + index]) << i;
        } else {
            EXPECT_EQ(a, nullptr) << i;
        }
    }
}

TEST(FaultRoller, PicksCandidatesAboutEquallyOften) {
    const auto e = with_statuses({"429", "500"});
    const FaultRoller roller(1.0, {}, 99);
    std::map<std::string, int> counts;
    for (int i = 0; i < 4000; ++i) ++counts[roller.roll(e)->status];
    // About 2000 of each are expected with a standard deviation near 32, so the bound lies six
    // deviations away.
    EXPECT_GT(counts["429"], 1800);
    EXPECT_GT(counts["500"], 1800);
}

TEST(FaultRoller, UnseededRollersDiffer) {
    const auto e = with_statuses({"429", "500", "502", "503", "504"});
    const FaultRoller a(1.0, {}, std::nullopt), b(1.0, {}, std::nullopt);
    std::string picks_a, picks_b;
    for (int i = 0; i < 64; ++i) {
        picks_a += a.roll(e)->status;
        picks_b += b.roll(e)->status;
    }
    EXPECT_NE(picks_a, picks_b);
}

}  // namespace
