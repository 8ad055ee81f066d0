#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

// The fastest of a few runs, in milliseconds: the least disturbed by the rest of the machine.
inline double best_ms(const std::function<void()>& run, int rounds = 3) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}
