// Order statistics of the benchmarks' samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The sample at fraction p (0 to 1) of the sorted samples, to the nearest rank.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

inline double median(const std::vector<double> &values) {
    return percentile(values, 0.5);
}

} // namespace bench
