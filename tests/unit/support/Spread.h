#pragma once
// The spread of a benchmark's figures over its rounds.

#include <vector>

double median(std::vector<double> values);
// The value at `fraction` (0 to 1) of the sorted values; values must not be empty.
double quantile(std::vector<double> values, double fraction);
// One line: the name, then median, min, quartiles and max, each followed by the unit.
void printSpread(const char *what, const std::vector<double> &values, const char *unit);
