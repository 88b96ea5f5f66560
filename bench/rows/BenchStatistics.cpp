/*
 * Percentiles by nearest rank on a sorted copy.
 */
#include "BenchStatistics.h"

#include <algorithm>
#include <cstddef>

double BenchStatistics_Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    // For ten values, share 0.99 picks index 9; share 1 is clamped to the last.
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

double BenchStatistics_Median(const std::vector<double>& values) {
    return BenchStatistics_Percentile(values, 0.5);
}
