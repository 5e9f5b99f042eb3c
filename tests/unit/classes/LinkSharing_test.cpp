// Link objects with sharing enabled (their default): a USB device is opened through one broker of
// this process, on the port the Link asks for, and not while a private Link holds it; a device
// that another process shares is reached through the broker its beacon announces; entities whose
// answers are late or come in two packets work through a broker as directly. Brokers listen for
// beacons, so the cases run inside a private network.
#include "classes/LinkTestSupport.h"
#include "support/PeerProcess.h"
#include "support/PrivateNetwork.h"

#include <quillmark/AppClass.h>
#include <quillmark/Module.h>
#include <quillmark/vCommands.h>
#include <quillmark/vDiscovery.h>
#include <quillmark/vLink.h>

#include <barrier>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using Veltrona::Quillmark::AppClass;
using Veltrona::Quillmark::Link;
using Veltrona::Quillmark::Module;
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

// A link spec for the broker on this host's port.
linkSpec vEtherSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = linkTypeVEther;
    spec.serial_num = kDeviceSerial;
    spec.ip_address = loopbackAddress();
    spec.port = port;
    return spec;
}

// How many brokers answer a search on this host.
size_t brokersFound() {
    size_t found = 0;
    auto count = [](const linkSpec *, bool *taken, void *reference) {
        ++*static_cast<size_t *>(reference);
        *taken = true;
        return true;
    };
    vDiscovery_Enumerate_vEtherModules(count, &found, 0);
    return found;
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

TEST_F(LinkSharing, AnApplicationsResultAfterItsSetReplyReachesItsModule) {
    ASSERT_EQ(device->command("define 5 1 1 app"), "ok");
    Module module(kDeviceAddress, kDeviceModel);
    ASSERT_EQ(module.connectFromSpec(specFor(Transport::usb, *device)), vErrNone);
    AppClass app;
    app.init(&module, 1);
    uint32_t result = 0;
    EXPECT_EQ(app.execute(41, &result, 0), vErrNone);
    EXPECT_EQ(result, 42u);
}

TEST_F(LinkSharing, AStoreSlotThatTakesLongToOpenIsWrittenAndClosed) {
    Link link(specFor(Transport::usb, *device), "slow store");
    ASSERT_EQ(link.connect(), vErrNone);
    // Longer than an ordinary reply wait, within the wait for an open.
    ASSERT_EQ(device->command("slotslow 4 2500"), "ok");
    const uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(link.loadStoreSlot(kDeviceAddress, 1, 2, data, sizeof data), vErrNone);
    EXPECT_EQ(device->command("slot 1 2"), "slot 0102030405");
    EXPECT_EQ(device->command("slothandles"), "slothandles 0");
}

TEST_F(LinkSharing, ABrokerListensOnThePortItsLinkAsksFor) {
    // Below the range the system picks ports from (32768 and up on Linux), so that a broker that
    // chose its own port could not land on it; nothing else listens in the private network.
    const uint16_t wanted = 24680;
    Link link(specFor(Transport::usb, *device), "on a port");
    vEtherConfig config;
    config.port = wanted;
    ASSERT_EQ(link.setConfig(config), vErrNone);
    ASSERT_EQ(link.connect(), vErrNone);
    ASSERT_EQ(link.getConfig(&config), vErrNone);
    EXPECT_EQ(config.port, wanted);
    Link through(vEtherSpec(wanted), "through the port");
    ASSERT_EQ(through.connect(), vErrNone);
    EXPECT_EQ(askModel(through), kDeviceModel);
}

TEST_F(LinkSharing, LinksConnectingAtOnceShareOneBroker) {
    constexpr int kLinks = 2;
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<Link>(specFor(Transport::usb, *device), "at once"));
    }
    std::vector<vErr> results(kLinks, vErrUnknown);
    std::barrier start(kLinks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLinks; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = links[i]->connect();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::set<uint16_t> ports;
    for (int i = 0; i < kLinks; ++i) {
        ASSERT_EQ(results[i], vErrNone);
        vEtherConfig config;
        ASSERT_EQ(links[i]->getConfig(&config), vErrNone);
        ports.insert(config.port);
        EXPECT_EQ(askModel(*links[i]), kDeviceModel);
    }
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(brokersFound(), 1u);
    links.clear();
    // No broker is left behind to answer for a device that nobody shares any more.
    EXPECT_EQ(brokersFound(), 0u);
}

TEST_F(LinkSharing, ADeviceIsHeldEitherDirectlyOrThroughABrokerWhicheverCameFirst) {
    for (const bool sharedFirst : {false, true}) {
        SCOPED_TRACE(sharedFirst ? "shared first" : "direct first");
        Link shared(specFor(Transport::usb, *device), "shared");
        Link direct(specFor(Transport::usb, *device), "direct");
        ASSERT_EQ(direct.setConfig(privateConfig()), vErrNone);
        Link &first = sharedFirst ? shared : direct;
        Link &second = sharedFirst ? direct : shared;
        ASSERT_EQ(first.connect(), vErrNone);
        EXPECT_EQ(second.connect(), vErrConnection);
        EXPECT_EQ(vLink_GetCreateError(), vErrBusy);
        EXPECT_EQ(askModel(first), kDeviceModel);
        EXPECT_EQ(brokersFound(), sharedFirst ? 1u : 0u);
    }
}

RUN_CASES_IN_PRIVATE_NETWORK(LinkSharingCases, "LinkSharing.*")

} // namespace
