#pragma once

#include <vector>

// The value below which the given share (0 to 1) of the values lies; -1, not measured, for no values.
double BenchStatistics_Percentile(std::vector<double> values, double share);
double BenchStatistics_Median(const std::vector<double>& values);
