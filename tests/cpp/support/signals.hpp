// Test signals.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace orvia::testing {

// n samples of amplitude * sin(2 pi f t) at sample rate fs.
inline std::vector<double> sine(std::size_t n, double f, double fs, double amplitude = 1.0) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = amplitude * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / fs);
    }
    return x;
}

}  // namespace orvia::testing
