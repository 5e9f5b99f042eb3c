// Multicast sockets, inside a private network namespace (scripts/netns-run).
#include "support/PrivateNetwork.h"

#include <quillmark/vMulticast.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace {

constexpr const char *kGroup = "239.7.7.7";
constexpr uint16_t kPort = 9990;

TEST(Multicast, ADatagramSentToTheGroupArrives) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    const uint32_t interfaceAddress = inet_addr("10.213.0.1");
    vMulticast *receiver = vMulticast_Create(interfaceAddress, kGroup, kPort, false);
    vMulticast *sender = vMulticast_Create(interfaceAddress, kGroup, kPort, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(vMulticast_Send(sender, "hello", 5), 5);
    char buffer[16] = {};
    EXPECT_EQ(vMulticast_Receive(receiver, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "hello");
    // Nothing more comes: the receive gives up after its time-out.
    EXPECT_EQ(vMulticast_Receive(receiver, buffer, sizeof buffer), -1);
    // Each record works in its own direction only.
    EXPECT_EQ(vMulticast_Send(receiver, "x", 1), -3);
    EXPECT_EQ(vMulticast_Receive(sender, buffer, sizeof buffer), -3);
    EXPECT_EQ(vMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    EXPECT_EQ(vMulticast_Destroy(&sender), 0);
}

TEST(Multicast, NullRecordsAndBadAddressesAreRefused) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    char buffer[4];
    EXPECT_EQ(vMulticast_Send(nullptr, "x", 1), -2);
    EXPECT_EQ(vMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
    vMulticast *none = nullptr;
    EXPECT_EQ(vMulticast_Destroy(&none), -2);
    EXPECT_EQ(vMulticast_Destroy(nullptr), -2);
    EXPECT_EQ(vMulticast_Create(0, "239.7.7", kPort, true), nullptr);
    // A group cannot be joined on an address the host does not have.
    EXPECT_EQ(vMulticast_Create(inet_addr("10.213.1.1"), kGroup, kPort, false), nullptr);
}

RUN_CASES_IN_PRIVATE_NETWORK(Multicast, "Multicast.*")

} // namespace
