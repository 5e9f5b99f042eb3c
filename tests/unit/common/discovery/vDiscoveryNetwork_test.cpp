// Network discovery against simulated devices that answer the probe, inside a private network
// namespace (scripts/netns-run).
#include "support/DatagramRepeater.h"
#include "support/DiscoveryCollector.h"
#include "support/PrivateNetwork.h"
#include "support/SimDeviceProcess.h"

#include <quillmark/vDiscovery.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace {

// Each simulated device's probe address, serial, module address and model; SetUp passes them to
// its process as options, and the tests check the found specs against them.
struct Device {
    const char *address;
    uint32_t serial;
    uint8_t module;
    uint8_t model;
};
// The two devices differ in every field, so each spec field can be matched to exactly one device.
constexpr Device kDevices[] = {{"10.213.0.2", 0x40F5849A, 8, 13},
                               {"10.213.0.3", 0x0000BEEF, 6, 19}};

// inet_addr gives the address in network byte order, the form that spec->ip_address is compared
// in.
uint32_t addressOf(const char *text) {
    return inet_addr(text);
}

// Searches end long before this; one that has not ended by then never would.
constexpr auto kSearchEndsWithin = std::chrono::seconds(20);

// Interface address 0 is passed. This is a free function so that std::async can run it from
// several threads at once.
uint8_t searchNetwork(DiscoveryCollector &collector) {
    return vDiscovery_EnumerateModules(linkTypeTCPIP, DiscoveryCollector::callback, &collector, 0);
}

class NetworkDiscovery : public ::testing::Test {
  protected:
    // The skip comes before any process starts. An ASSERT failure inside the loop ends SetUp,
    // leaving only the devices started so far.
    void SetUp() override {
        SKIP_OUTSIDE_PRIVATE_NETWORK();
        for (const Device &device : kDevices) {
            char serial[16];
            // The serial is given as eight upper-case hex digits, e.g. 0x0000BEEF becomes
            // "0000BEEF".
            std::snprintf(serial, sizeof serial, "%08X", device.serial);
            devices.push_back(std::make_unique<SimDeviceProcess>(
                SimDeviceProcess::Transport::tcp,
                std::vector<std::string>{"--probe-address", device.address, "--serial", serial,
                                         "--address", std::to_string(device.module), "--model",
                                         std::to_string(device.model)}));
            ASSERT_TRUE(devices.back()->running());
        }
    }
    uint8_t search(DiscoveryCollector &collector) { return searchNetwork(collector); }

    // devices[i] runs kDevices[i], so the port check below can look up a device's process by
    // index.
    std::vector<std::unique_ptr<SimDeviceProcess>> devices;
};

// The namespace gives the host nine addresses, each of which probes, and each device answers
// every probe it hears.
TEST_F(NetworkDiscovery, EveryDeviceOnceThoughEachHostAddressProbed) {
    DiscoveryCollector collector;
    // Two results, though each device answers up to nine probes: repeated answers from one device
    // are reported once.
    EXPECT_EQ(search(collector), 2);
    ASSERT_EQ(collector.specs.size(), 2u);
    for (size_t i = 0; i < std::size(kDevices); ++i) {
        const Device &device = kDevices[i];
        SCOPED_TRACE(device.address);
        const linkSpec *spec = nullptr;
        // Specs are matched by serial rather than position, because the test does not rely on the
        // order in which answers arrive.
        for (const linkSpec &candidate : collector.specs) {
            if (candidate.serial_num == device.serial) {
                spec = &candidate;
            }
        }
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->type, linkTypeTCPIP);
        EXPECT_EQ(spec->ip_address, addressOf(device.address));
        // The expected port is read from the running process, not from a constant.
        EXPECT_EQ(spec->port, devices[i]->port());
        EXPECT_EQ(spec->module, device.module);
        // The expected spec names each device as its own router: router equals module, and
        // router_serial equals serial.
        EXPECT_EQ(spec->router, device.module);
        EXPECT_EQ(spec->router_serial, device.serial);
        EXPECT_EQ(spec->model, device.model);
    }
}

TEST_F(NetworkDiscovery, AFoundDeviceCanBeConnectedTo) {
    // FindModule returns a spec that the caller frees with vLinkSpec_Destroy, and nullptr for a
    // serial that no device has, as checked at the end.
    linkSpec *spec = vDiscovery_FindModule(linkTypeTCPIP, kDevices[1].serial, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->serial_num, kDevices[1].serial);
    // A nonzero id means the link was created; the status check then shows it is running.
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
    // FindFirstModule names no serial, so either device may come back; the test checks only that
    // the serial is nonzero.
    linkSpec *first = vDiscovery_FindFirstModule(linkTypeTCPIP, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->serial_num, 0u);
    vLinkSpec_Destroy(&first);
}

// Devices answer to one port of the host, which two programs searching at once share in turn.
TEST_F(NetworkDiscovery, TwoSearchesAtOnceEachFindEveryDevice) {
    // Each search gets its own collector, so the two result sets cannot mix.
    DiscoveryCollector collectors[2];
    std::future<uint8_t> searches[2];
    for (size_t i = 0; i < std::size(searches); ++i) {
        // std::ref is needed because std::async copies its arguments, and a copied collector would
        // not be the one inspected below.
        searches[i] = std::async(std::launch::async, searchNetwork, std::ref(collectors[i]));
    }
    for (size_t i = 0; i < std::size(searches); ++i) {
        SCOPED_TRACE(i);
        // If a search blocks, the bounded wait turns it into a test failure instead of a hung run.
        ASSERT_EQ(searches[i].wait_for(kSearchEndsWithin), std::future_status::ready);
        EXPECT_EQ(static_cast<int>(searches[i].get()), 2);
        // sortedSerials is ascending, and 0x0000BEEF is below 0x40F5849A, so kDevices[1] comes
        // first.
        EXPECT_EQ(collectors[i].sortedSerials(),
                  (std::vector<uint32_t>{kDevices[1].serial, kDevices[0].serial}));
    }
}

TEST(NetworkDiscoveryAlone, NoDeviceMeansNothingFoundAfterTheWait) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    DiscoveryCollector collector;
    // With no device running, the search still returns on its own and reports nothing.
    EXPECT_EQ(searchNetwork(collector), 0);
    EXPECT_TRUE(collector.specs.empty());
}

// Anything may keep sending to the reply port: the search still ends, and counts a datagram only
// when it has exactly the size of a reply.
TEST(NetworkDiscoveryAlone, DatagramsToTheReplyPortNeitherProlongTheSearchNorCountUnlessReplies) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    constexpr uint16_t kReplyPort = 9889;
    constexpr size_t kReplySize = 16;
    // A well-formed reply of module 6, port 4000, serial 0x5555AAAA, model 19, then more bytes.
    std::vector<uint8_t> reply = {0, 6, 0xA0, 0x0F, 0xAA, 0xAA, 0x55, 0x55,
                                  0, 0, 0,    0,    19,   0,    0,    0};
    // Padding the reply to 64 bytes lets each case send a prefix of it: 15, 16, 17 or 64 bytes.
    // Only the 16-byte prefix has the size of a reply.
    reply.resize(64, 0x77);
    struct Case {
        size_t size;
        int counted;
    };
    for (const Case &c :
         {Case{kReplySize, 1}, Case{kReplySize - 1, 0}, Case{kReplySize + 1, 0}, Case{64, 0}}) {
        SCOPED_TRACE(c.size);
        // The stray datagram goes to the reply port on loopback every 50 ms and keeps going
        // throughout the search.
        auto stray = std::make_unique<DatagramRepeater>(
            std::vector<uint8_t>(reply.begin(), reply.begin() + c.size), "127.0.0.1", kReplyPort,
            50);
        ASSERT_TRUE(stray->running());
        DiscoveryCollector collector;
        auto search = std::async(std::launch::async, searchNetwork, std::ref(collector));
        // The wait is measured before the sender stops, so `ended` shows that the search ended
        // while datagrams were still arriving.
        const bool ended = search.wait_for(kSearchEndsWithin) == std::future_status::ready;
        // A search the datagrams kept going ends once they stop.
        stray.reset();
        EXPECT_TRUE(ended);
        // Only the case with exactly kReplySize bytes counts, as one device.
        EXPECT_EQ(static_cast<int>(search.get()), c.counted);
        if (c.counted != 0) {
            ASSERT_EQ(collector.specs.size(), 1u);
            EXPECT_EQ(collector.specs[0].serial_num, 0x5555AAAAu);
            EXPECT_EQ(collector.specs[0].port, 4000);
        }
    }
}

// The pattern's wildcard covers the suites of both NetworkDiscovery and NetworkDiscoveryAlone.
RUN_CASES_IN_PRIVATE_NETWORK(NetworkDiscoveryAlone, "NetworkDiscovery*")

} // namespace
