// Link objects with sharing enabled (their default): a USB device is opened through a broker of
// this process, and a device that another process shares is reached through the broker its
// beacon announces. Brokers listen for beacons, so the cases run inside a private network.
#include "classes/LinkTestSupport.h"
#include "support/PeerProcess.h"
#include "support/PrivateNetwork.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <memory>

namespace {

using Veltrona::Quillmark::Link;
using Veltrona::Quillmark::vEtherConfig;
using Transport = SimDeviceProcess::Transport;

constexpr uint8_t kModelOption = 8;

// The device's model through the Link's plain packet members; -1 when no reply came.
int askModel(Link &link) {
    const uint8_t request[] = {kModelOption | UEI_OPTION_GET, UEI_INDEX_REQUEST};
    if (link.sendPacket(kDeviceAddress, cmdSYSTEM, sizeof request, request) != vErrNone) {
        return -1;
    }
    const uint8_t match[] = {cmdSYSTEM, kModelOption};
    uint32_t length = sizeof match;
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    if (link.receivePacket(kDeviceAddress, match, &length, reply) != vErrNone || length != 4) {
        return -1;
    }
    return reply[3];
}

class LinkSharing : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_OUTSIDE_PRIVATE_NETWORK();
        device = std::make_unique<SimDeviceProcess>(Transport::usb, deviceArguments());
        ASSERT_TRUE(device->running());
    }

    // Started only where the case runs.
    std::unique_ptr<SimDeviceProcess> device;
};

TEST_F(LinkSharing, LinksOfOneProcessShareTheDeviceThroughItsBroker) {
    Link first(specFor(Transport::usb, *device), "first");
    Link second(specFor(Transport::usb, *device), "second");
    ASSERT_EQ(first.connect(), vErrNone);
    ASSERT_EQ(second.connect(), vErrNone);
    EXPECT_NE(first.getLinkId(), second.getLinkId());
    vEtherConfig config;
    ASSERT_EQ(first.getConfig(&config), vErrNone);
    EXPECT_NE(config.port, 0);
    EXPECT_EQ(config.networkInterface, loopbackAddress());
    EXPECT_EQ(askModel(first), kDeviceModel);
    EXPECT_EQ(askModel(second), kDeviceModel);
    // The broker stays while any of its links of this process does.
    EXPECT_EQ(first.disconnect(), vErrNone);
    EXPECT_EQ(askModel(second), kDeviceModel);
    EXPECT_EQ(second.disconnect(), vErrNone);
    const int32_t direct = vLink_CreateUSB(kDeviceSerial);
    EXPECT_NE(direct, 0);
    int32_t release = direct;
    vLink_Destroy(&release);
}

TEST_F(LinkSharing, ALinkReachesTheBrokerOfAnotherProcessThatItsBeaconAnnounces) {
    PeerProcess owner({QM_BROKER_PEER});
    ASSERT_EQ(owner.firstLine(), "ready");
    ASSERT_EQ(owner.command("serve 40F5849A 1").rfind("served ", 0), 0u);
    // The device is the other process's: opening it over USB fails, and the fallback finds the
    // other process's broker by its beacon.
    Link link;
    ASSERT_EQ(link.discoverAndConnect(linkTypeUSB, kDeviceSerial, 0), vErrNone);
    linkSpec spec{};
    ASSERT_EQ(link.getLinkSpecifier(&spec), vErrNone);
    EXPECT_EQ(spec.type, linkTypeVEther);
    EXPECT_EQ(spec.model, kDeviceModel);
    EXPECT_EQ(askModel(link), kDeviceModel);
    uint8_t address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), vErrNone);
    EXPECT_EQ(address, kDeviceAddress);
}

RUN_CASES_IN_PRIVATE_NETWORK(LinkSharingCases, "LinkSharing.*")

} // namespace
