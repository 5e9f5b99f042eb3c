#pragma once
#include <string>

// Tests that send anything but loopback traffic (discovery probes, multicast, beacons) run only
// inside a private network namespace made by scripts/netns-run. Such a test is written twice:
// its cases, which skip themselves outside the namespace, and one case that runs this test
// program again inside a new namespace with a filter naming those cases.

// True inside the namespace that runCasesInPrivateNetwork made.
bool insidePrivateNetwork();
// Runs the cases that `filter` names (a --gtest_filter pattern) in this test program inside a
// new private namespace; true when they all passed. Their output goes to *output.
bool runCasesInPrivateNetwork(const std::string &filter, std::string *output);

// Skips the current case outside the private namespace.
#define SKIP_OUTSIDE_PRIVATE_NETWORK()                                                             \
    do {                                                                                           \
        if (!insidePrivateNetwork())                                                               \
            GTEST_SKIP() << "runs inside scripts/netns-run only";                                  \
    } while (0)
