// Network discovery against simulated devices that answer the probe, inside a private network
// namespace (scripts/netns-run).
#include "support/DiscoveryCollector.h"
#include "support/PrivateNetwork.h"
#include "support/SimDeviceProcess.h"

#include <quillmark/vDiscovery.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

namespace {

struct Device {
    const char *address;
    uint32_t serial;
    uint8_t module;
    uint8_t model;
};
constexpr Device kDevices[] = {{"10.213.0.2", 0x40F5849A, 8, 13},
                               {"10.213.0.3", 0x0000BEEF, 6, 19}};

uint32_t addressOf(const char *text) {
    return inet_addr(text);
}

class NetworkDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_OUTSIDE_PRIVATE_NETWORK();
        for (const Device &device : kDevices) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "%08X", device.serial);
            devices.push_back(std::make_unique<SimDeviceProcess>(
                SimDeviceProcess::Transport::tcp,
                std::vector<std::string>{"--probe-address", device.address, "--serial", serial,
                                         "--address", std::to_string(device.module), "--model",
                                         std::to_string(device.model)}));
            ASSERT_TRUE(devices.back()->running());
        }
    }
    uint8_t search(DiscoveryCollector &collector) {
        return vDiscovery_EnumerateModules(linkTypeTCPIP, DiscoveryCollector::callback, &collector,
                                           0);
    }

    std::vector<std::unique_ptr<SimDeviceProcess>> devices;
};

// The namespace gives the host nine addresses, each of which probes, and each device answers
// every probe it hears.
TEST_F(NetworkDiscovery, EveryDeviceOnceThoughEachHostAddressProbed) {
    DiscoveryCollector collector;
    EXPECT_EQ(search(collector), 2);
    ASSERT_EQ(collector.specs.size(), 2u);
    for (size_t i = 0; i < std::size(kDevices); ++i) {
        const Device &device = kDevices[i];
        SCOPED_TRACE(device.address);
        const linkSpec *spec = nullptr;
        for (const linkSpec &candidate : collector.specs) {
            if (candidate.serial_num == device.serial) {
                spec = &candidate;
            }
        }
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->type, linkTypeTCPIP);
        EXPECT_EQ(spec->ip_address, addressOf(device.address));
        EXPECT_EQ(spec->port, devices[i]->port());
        EXPECT_EQ(spec->module, device.module);
        EXPECT_EQ(spec->router, device.module);
        EXPECT_EQ(spec->router_serial, device.serial);
        EXPECT_EQ(spec->model, device.model);
    }
}

TEST_F(NetworkDiscovery, AFoundDeviceCanBeConnectedTo) {
    linkSpec *spec = vDiscovery_FindModule(linkTypeTCPIP, kDevices[1].serial, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serial_num, kDevices[1].serial);
    int32_t id = vLink_CreateTCPIP(spec->ip_address, spec->port);
    EXPECT_NE(id, 0);
    EXPECT_EQ(vLink_GetStatus(id), linkStatusRunning);
    vLink_Destroy(&id);
    vLinkSpec_Destroy(&spec);
    EXPECT_EQ(vDiscovery_FindModule(linkTypeTCPIP, 0x12345678, 0), nullptr);
}

TEST_F(NetworkDiscovery, ACallbackThatAsksToStopEndsTheSearch) {
    DiscoveryCollector collector;
    collector.stopAfter = 1;
    EXPECT_EQ(search(collector), 1);
    EXPECT_EQ(collector.specs.size(), 1u);
    linkSpec *first = vDiscovery_FindFirstModule(linkTypeTCPIP, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->serial_num, 0u);
    vLinkSpec_Destroy(&first);
}

TEST(NetworkDiscoveryAlone, NoDeviceMeansNothingFoundAfterTheWait) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    DiscoveryCollector collector;
    EXPECT_EQ(
        vDiscovery_EnumerateModules(linkTypeTCPIP, DiscoveryCollector::callback, &collector, 0), 0);
    EXPECT_TRUE(collector.specs.empty());
}

RUN_CASES_IN_PRIVATE_NETWORK(NetworkDiscoveryAlone, "NetworkDiscovery*")

} // namespace
