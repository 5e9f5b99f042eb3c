/*
 * Computes summary figures over benchmark rounds. median and quantile take their vector by value
 * and sort that copy, so the caller's order is left as it was.
 */
#include "support/Spread.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    // Example: {4, 1, 3, 2} sorts to {1, 2, 3, 4}, and the even count gives (2 + 3) / 2 = 2.5.
    // values must not be empty.
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // Rounds the fractional rank to the nearest index: 5 values at 0.25 give 0.25 × 4 + 0.5 = 1.5,
    // truncated to index 1.
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

void printSpread(const char *what, const std::vector<double> &values, const char *unit) {
    std::printf("%-22s median %8.2f%s  min %8.2f  q1 %8.2f  q3 %8.2f  max %8.2f\n", what,
                median(values), unit, *std::min_element(values.begin(), values.end()),
                quantile(values, 0.25), quantile(values, 0.75),
                *std::max_element(values.begin(), values.end()));
}
