#pragma once

// What the two units of the session benchmark share. The bare Beast loop is a unit of its own:
// Beast's stream templates cost as much to compile as the rest of the benchmark.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace session_bench {

using Clock = std::chrono::steady_clock;

constexpr int round_trips = 10'000;
inline const std::string payload = "a small text message of some forty bytes";

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same round trips through Beast's own client, with no session between.
boost::asio::awaitable<double> bare_round_trips(std::uint16_t port);

}  // namespace session_bench
