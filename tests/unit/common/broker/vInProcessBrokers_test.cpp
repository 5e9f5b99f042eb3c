// Which brokers a client link of this process reaches in process: exactly those that serve its
// address and port now.
#include "broker/vInProcessBrokers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Served by no broker of this process, whatever the other tests do.
constexpr uint32_t kAddress = 0x0100007F;
constexpr uint32_t kOtherAddress = 0x0200007F;
constexpr uint16_t kPort = 61001;
constexpr uint16_t kOtherPort = 61002;

struct Place {
    uint32_t address;
    uint16_t port;
};

TEST(InProcessBrokers, OnlyTheAddressAndPortABrokerServesAreReachedAndOnlyWhileItServes) {
    const Place others[] = {{kOtherAddress, kPort}, {kAddress, kOtherPort}, {0, kPort}};
    EXPECT_FALSE(vInProcessBrokers_Serves(kAddress, kPort));
    vInProcessBrokers_Add(kAddress, kPort);
    EXPECT_TRUE(vInProcessBrokers_Serves(kAddress, kPort));
    for (const Place &other : others) {
        EXPECT_FALSE(vInProcessBrokers_Serves(other.address, other.port))
            << other.address << ":" << other.port;
    }
    vInProcessBrokers_Remove(kAddress, kPort);
    EXPECT_FALSE(vInProcessBrokers_Serves(kAddress, kPort));
}

TEST(InProcessBrokers, EachAddressAndPortHasAnEndpointOfItsOwn) {
    const Place places[] = {{kAddress, kPort}, {kOtherAddress, kPort}, {kAddress, kOtherPort}};
    std::set<std::string> endpoints;
    for (const Place &place : places) {
        const std::string endpoint = vInProcessBrokers_Endpoint(place.address, place.port);
        EXPECT_EQ(endpoint.rfind("inproc://", 0), 0u) << endpoint;
        endpoints.insert(endpoint);
    }
    EXPECT_EQ(endpoints.size(), std::size(places));
}

} // namespace
