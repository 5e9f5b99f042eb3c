// Finding devices and connecting to them through the Link class. The USB cases use the
// simulated bus; those that search the network or for brokers run in a private network.
#include "classes/LinkTestSupport.h"
#include "support/PrivateNetwork.h"

namespace {

using Veltrona::Quillmark::Link;
using Veltrona::Quillmark::vEtherConfig;
using Transport = SimDeviceProcess::Transport;

// Starts from privateConfig() and changes only fallback. Fallback decides whether
// discoverAndConnect may connect another way when the asked transport finds nothing: in
// NoBrokerFallsBackToUSB the same vEther search gives vErrNotFound with false and a USB link with
// true.
vEtherConfig withFallback(bool fallback) {
    vEtherConfig config = privateConfig();
    config.fallback = fallback;
    return config;
}

class LinkDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(device.running()); }
    // Constructed before SetUp runs, so each case gets its own simulated USB device process, and
    // SetUp stops the case at once when that process did not start.
    SimDeviceProcess device{Transport::usb, deviceArguments()};
};

TEST_F(LinkDiscoveryTest, TheListSearchCollectsEveryDevice) {
    std::list<linkSpec> found;
    // The list form appends every device the USB search finds; the simulated bus holds one, whose
    // type, serial and model are checked below.
    ASSERT_EQ(Link::sDiscover(linkTypeUSB, &found), vErrNone);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().type, linkTypeUSB);
    EXPECT_EQ(found.front().serial_num, kDeviceSerial);
    EXPECT_EQ(found.front().model, kDeviceModel);
    // A transport nothing is searched on finds nothing.
    EXPECT_EQ(Link::sDiscover(linkTypeSerial, &found), vErrNotFound);
    // The failed search leaves the list as it was, so the USB entry found above is still its only
    // element.
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(LinkDiscoveryTest, ADeviceTheCallbackDoesNotTakeIsNotFound) {
    // Counts each device offered but never sets the bool it is handed (brokersFound in the sharing
    // tests sets it to take a device), so sDiscover offers the one device and still reports
    // vErrNotFound.
    auto look = [](const linkSpec *, bool *, void *ref) {
        ++*static_cast<int *>(ref);
        return true;
    };
    int offered = 0;
    EXPECT_EQ(Link::sDiscover(linkTypeUSB, look, &offered, 0), vErrNotFound);
    EXPECT_EQ(offered, 1);
}

TEST_F(LinkDiscoveryTest, ConnectsByTheSerialNumberOrTheFirstOfAModel) {
    struct Case {
        uint32_t serial;
        uint32_t model;
        vErr expected;
    } cases[] = {
        {kDeviceSerial, 0, vErrNone},
        {0, kDeviceModel, vErrNone},
        {0, kDeviceModel + 1, vErrNotFound},
        {kDeviceSerial + 1, 0, vErrNotFound},
    };
    // A serial of 0 asks for the first device of the given model, and a model of 0 asks for the
    // given serial; a serial or model one off the device's own finds nothing.
    for (const Case &test : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << test.serial << " model " << test.model);
        Link link;
        // Fallback is off, so a failed match stays vErrNotFound instead of becoming a connection
        // found another way.
        ASSERT_EQ(link.setConfig(withFallback(false)), vErrNone);
        EXPECT_EQ(link.discoverAndConnect(linkTypeUSB, test.serial, test.model), test.expected);
        // isConnected follows the result: true after vErrNone, false after vErrNotFound.
        EXPECT_EQ(link.isConnected(), test.expected == vErrNone);
        linkSpec spec{};
        if (test.expected == vErrNone) {
            ASSERT_EQ(link.getLinkSpecifier(&spec), vErrNone);
            EXPECT_EQ(spec.serial_num, kDeviceSerial);
            uint8_t address = 0;
            EXPECT_EQ(link.getModuleAddress(&address), vErrNone);
            EXPECT_EQ(address, kDeviceAddress);
        }
    }
}

// ---- inside a private network: the broker search runs ----

TEST(LinkDiscoveryFallback, NoBrokerFallsBackToUSB) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    SimDeviceProcess device(Transport::usb, deviceArguments());
    ASSERT_TRUE(device.running());
    Link link;
    ASSERT_EQ(link.setConfig(withFallback(false)), vErrNone);
    // Only fallback changes between the two calls; with fallback on, the vEther search that finds
    // no broker ends on a USB link, as the spec type shows.
    EXPECT_EQ(link.discoverAndConnect(linkTypeVEther, kDeviceSerial, 0), vErrNotFound);
    ASSERT_EQ(link.setConfig(withFallback(true)), vErrNone);
    ASSERT_EQ(link.discoverAndConnect(linkTypeVEther, kDeviceSerial, 0), vErrNone);
    linkSpec spec{};
    ASSERT_EQ(link.getLinkSpecifier(&spec), vErrNone);
    EXPECT_EQ(spec.type, linkTypeUSB);
    EXPECT_TRUE(link.isConnected());
}

// A USB link shared through a broker of this process (the default), which listens for beacons.
TEST(LinkDiscoveryFallback, ASharedUSBLinkGoesThroughABrokerOfThisProcess) {
    SKIP_OUTSIDE_PRIVATE_NETWORK();
    SimDeviceProcess device(Transport::usb, deviceArguments());
    ASSERT_TRUE(device.running());
    Link link;
    // No setConfig here, so the default config applies; getConfig then reports a nonzero port for
    // the broker the USB link goes through.
    ASSERT_EQ(link.discoverAndConnect(linkTypeUSB, kDeviceSerial, 0), vErrNone);
    EXPECT_TRUE(link.isConnected());
    vEtherConfig config;
    ASSERT_EQ(link.getConfig(&config), vErrNone);
    EXPECT_NE(config.port, 0);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), vErrNone);
    EXPECT_EQ(address, kDeviceAddress);
}

// Runs the cases matching LinkDiscoveryFallback* inside the private network; those cases skip
// themselves when run outside it.
RUN_CASES_IN_PRIVATE_NETWORK(LinkDiscoveryPrivate, "LinkDiscoveryFallback*")

} // namespace
