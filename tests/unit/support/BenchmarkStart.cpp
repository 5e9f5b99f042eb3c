/*
 * Pins first, so the pinning is already in place when reenterInPrivateNetwork runs the benchmark
 * again. The message after that call is printed only if the call returns.
 */
#include "support/BenchmarkStart.h"
#include "support/CpuPinning.h"
#include "support/PrivateNetwork.h"

#include <cstdio>

bool startBenchmarkInPrivateNetwork(int argc, char **argv, bool pinned, int *cpu) {
    *cpu = pinned ? pinToOneCpu() : -1;
    if (pinned && *cpu < 0) {
        std::fprintf(stderr, "could not pin to one CPU\n");
        return false;
    }
    if (!insidePrivateNetwork()) {
        reenterInPrivateNetwork(argc, argv);
        std::fprintf(stderr, "could not enter a private network namespace\n");
        return false;
    }
    return true;
}
