#pragma once
#include <string>

// Tests that send anything but loopback traffic (discovery probes, multicast, beacons) run only
// inside a private network namespace made by scripts/netns-run. Such a test is written twice:
// its cases, which skip themselves outside the namespace, and one case that runs this test
// program again inside a new namespace with a filter naming those cases.

// True inside the namespace that runCasesInPrivateNetwork made.
bool insidePrivateNetwork();
// Runs this program again, with the same arguments, inside a new private namespace, in place of
// this process (a benchmark's way in); returns only when that cannot be done.
void reenterInPrivateNetwork(int argc, char **argv);
// Runs the cases that `filter` names (a --gtest_filter pattern) in this test program inside a
// new private namespace; true when they all passed. Their output goes to *output.
bool runCasesInPrivateNetwork(const std::string &filter, std::string *output);

// Skips the current case outside the private namespace.
#define SKIP_OUTSIDE_PRIVATE_NETWORK()                                                             \
    do {                                                                                           \
        if (!insidePrivateNetwork())                                                               \
            GTEST_SKIP() << "runs inside scripts/netns-run only";                                  \
    } while (0)

// The case of `suite` that runs the cases `filter` names inside a new private namespace; it passes
// when they all ran there and passed.
#define RUN_CASES_IN_PRIVATE_NETWORK(suite, filter)                                                \
    TEST(suite, RunsInAPrivateNetwork) {                                                           \
        if (insidePrivateNetwork())                                                                \
            GTEST_SKIP() << "already inside";                                                      \
        std::string output;                                                                        \
        EXPECT_TRUE(runCasesInPrivateNetwork(filter ":-*RunsInAPrivateNetwork", &output))          \
            << output;                                                                             \
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;                            \
    }
