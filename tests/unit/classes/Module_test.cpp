// Module: connecting, learning the module address, and the module information queries, against
// the simulated device over loopback TCP.
#include "support/PeerProcess.h"
#include "support/Polling.h"
#include "support/PrivateNetwork.h"
#include "support/SimModule.h"
#include "support/TemporaryDirectory.h"

#include <quillmark/Module.h>
#include <quillmark/SystemClass.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using namespace Veltrona::Quillmark;

// Serial number 0 is refused with vErrParam, and the module is left in linkStatusError with no
// link specifier to report.
TEST(ModuleTest, ConnectWantsASerialNumber) {
    Module module(2, 0);
    EXPECT_EQ(module.connect(linkTypeUSB, 0), vErrParam);
    EXPECT_EQ(module.getStatus(), linkStatusError);
    linkSpec spec{};
    EXPECT_EQ(module.getLinkSpecifier(&spec), vErrNotFound);
}

// The device is started with address 6, and the module is built with address 0; it should take 6
// from the device only when networking is true, and keep 0 otherwise.
TEST(ModuleTest, ConnectingLearnsTheAddressOnlyWithNetworking) {
    SimDeviceProcess device(SimDeviceProcess::Transport::tcp, {"--address", "6"});
    for (bool networking : {true, false}) {
        SCOPED_TRACE(networking);
        Module module(0, networking, 0);
        ASSERT_EQ(module.setConfig(privateConfig()), vErrNone);
        EXPECT_EQ(module.connectFromSpec(loopbackSpec(device.port())), vErrNone);
        EXPECT_TRUE(module.isConnected());
        EXPECT_EQ(module.getModuleAddress(), networking ? 6 : 0);
        module.disconnect();
    }
}

// The device runs with model 19, serial 51F5849B and address 8. Model 0 with serial 0 finds it,
// and so do model 19 and its own serial, while model 4 or another serial give vErrNotFound. On
// success the address becomes 8; on failure it stays at the constructed 2.
TEST(ModuleTest, DiscoveryConnectsByModelOrSerialNumberAndLearnsTheAddress) {
    SimDeviceProcess device(SimDeviceProcess::Transport::usb,
                            {"--address", "8", "--model", "19", "--serial", "51F5849B"});
    struct Case {
        uint8_t model;
        uint32_t serial;
        vErr result;
    };
    const Case cases[] = {{19, 0, vErrNone},
                          {0, 0, vErrNone},
                          {0, 0x51F5849B, vErrNone},
                          {4, 0, vErrNotFound},
                          {0, 0x0BADBEEF, vErrNotFound}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        Module module(2, c.model);
        ASSERT_EQ(module.setConfig(privateConfig()), vErrNone);
        // A zero serial goes through discovery by model, and any other serial through connect with
        // that serial.
        vErr result = c.serial == 0 ? module.discoverAndConnect(linkTypeUSB, 0)
                                    : module.connect(linkTypeUSB, c.serial);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(module.isConnected(), c.result == vErrNone);
        EXPECT_EQ(module.getModuleAddress(), c.result == vErrNone ? 8 : 2);
        module.disconnect();
    }
}

// A router that was never connected makes connectThroughLinkModule fail with vErrNotFound.
TEST(ModuleTest, RoutedModulesNeedAConnectedRouter) {
    Module router(2, 0);
    Module routed(0x10, false, 0);
    EXPECT_EQ(routed.connectThroughLinkModule(router), vErrNotFound);
}

// ---- a module behind a router, over each way the router can be reached ----

enum class RouterReach { tcp, serial, usbSharedHere, brokerOfAnotherProcess };

// kRouterSerial is the same hex value passed to the device as --serial and to the broker peer's
// serve command; kRouterBuild matches the build 1234 that the connected-module tests also expect
// from the simulated device.
constexpr uint32_t kRouterSerial = 0x40F5849A;
constexpr uint32_t kRouterBuild = 1234;

// names must follow the order of the RouterReach enumerators, because the parameter is cast to an
// index into them.
std::string reachName(const ::testing::TestParamInfo<RouterReach> &info) {
    const char *names[] = {"tcp", "serial", "usbSharedHere", "brokerOfAnotherProcess"};
    return names[static_cast<int>(info.param)];
}

// A simulated device as the router, connected by a Module with the sharing settings a program
// has by default; devices shared through brokers run inside a private network only, as brokers
// listen for beacons.
class RoutedModuleTest : public ::testing::TestWithParam<RouterReach> {
  protected:
    void SetUp() override {
        const RouterReach reach = GetParam();
        const bool throughBroker =
            reach == RouterReach::usbSharedHere || reach == RouterReach::brokerOfAnotherProcess;
        if (throughBroker) {
            SKIP_OUTSIDE_PRIVATE_NETWORK();
        }
        // TCP reach runs the device over TCP and serial reach over a pseudo-terminal; both broker
        // reaches run a USB device.
        const SimDeviceProcess::Transport transport =
            reach == RouterReach::tcp      ? SimDeviceProcess::Transport::tcp
            : reach == RouterReach::serial ? SimDeviceProcess::Transport::pty
                                           : SimDeviceProcess::Transport::usb;
        device = std::make_unique<SimDeviceProcess>(
            transport,
            std::vector<std::string>{"--address", std::to_string(SimModule::kDeviceAddress),
                                     "--serial", "40F5849A"});
        ASSERT_TRUE(device->running());
        linkSpec spec{};
        // A failed ASSERT inside routerSpec only returns from routerSpec, so this wrapper stops
        // SetUp from connecting with a half-filled spec.
        ASSERT_NO_FATAL_FAILURE(routerSpec(reach, &spec));
        ASSERT_EQ(router.connectFromSpec(spec), vErrNone);
    }

    void routerSpec(RouterReach reach, linkSpec *spec) {
        spec->serial_num = kRouterSerial;
        switch (reach) {
        case RouterReach::tcp:
            spec->type = linkTypeTCPIP;
            spec->ip_address = loopbackAddress();
            spec->port = device->port();
            break;
        case RouterReach::serial:
            spec->type = linkTypeSerial;
            spec->baud_rate = 115200;
            // Copies at most size minus one bytes into a spec that SetUp zeroed, so the final byte
            // stays a terminator even if the path is cut short.
            std::strncpy(spec->serial_port, device->ptyPath().c_str(),
                         sizeof spec->serial_port - 1);
            break;
        case RouterReach::usbSharedHere:
            // For USB only the type and the serial set above are filled in, so the serial alone
            // selects the device.
            spec->type = linkTypeUSB;
            break;
        case RouterReach::brokerOfAnotherProcess: {
            // The peer process must print "ready" first and then answer the serve command with
            // "served <id> <port>"; the router then connects to that port on loopback as a vEther
            // client.
            brokerOwner = std::make_unique<PeerProcess>(std::vector<std::string>{QM_BROKER_PEER});
            ASSERT_EQ(brokerOwner->firstLine(), "ready");
            unsigned id = 0;
            unsigned port = 0;
            ASSERT_EQ(std::sscanf(brokerOwner->command("serve 40F5849A 1").c_str(), "served %u %u",
                                  &id, &port),
                      2);
            spec->type = linkTypeVEther;
            spec->ip_address = loopbackAddress();
            spec->port = static_cast<uint16_t>(port);
            break;
        }
        }
    }

    // Members are destroyed in reverse order, so router is disconnected before the broker peer and
    // the device process are stopped.
    std::unique_ptr<SimDeviceProcess> device;
    std::unique_ptr<PeerProcess> brokerOwner;
    Module router{2, 0};
};

// After a disconnect, reconnect must reach the device again through the route learned from the
// router, and getBuild must then return the device's build.
TEST_P(RoutedModuleTest, ReconnectsThroughTheRoutersOwnTransport) {
    Module routed(SimModule::kDeviceAddress, false, 0);
    ASSERT_EQ(routed.connectThroughLinkModule(router), vErrNone);
    uint32_t build = 0;
    EXPECT_EQ(routed.getBuild(&build), vErrNone);
    EXPECT_EQ(routed.disconnect(), vErrNone);
    ASSERT_EQ(routed.reconnect(), vErrNone);
    build = 0;
    EXPECT_EQ(routed.getBuild(&build), vErrNone);
    EXPECT_EQ(build, kRouterBuild);
    linkSpec routerSpec{};
    linkSpec routedSpec{};
    ASSERT_EQ(router.getLinkSpecifier(&routerSpec), vErrNone);
    ASSERT_EQ(routed.getLinkSpecifier(&routedSpec), vErrNone);
    // Only a USB device shared here is reached as a client of the broker of this process.
    EXPECT_EQ(routedSpec.type,
              GetParam() == RouterReach::usbSharedHere ? linkTypeVEther : routerSpec.type);
}

// reachName gives each instance its suffix, and the filter below relies on those names.
INSTANTIATE_TEST_SUITE_P(Routers, RoutedModuleTest,
                         ::testing::Values(RouterReach::tcp, RouterReach::serial,
                                           RouterReach::usbSharedHere,
                                           RouterReach::brokerOfAnotherProcess),
                         reachName);

// The two patterns, joined by a colon, name the broker cases that SetUp skips outside a private
// network.
RUN_CASES_IN_PRIVATE_NETWORK(RoutedModuleCases, "Routers/RoutedModuleTest.*/usbSharedHere:"
                                                "Routers/RoutedModuleTest.*/brokerOfAnotherProcess")

class ConnectedModuleTest : public SimModuleSuite {
  protected:
    Module &module() { return sim_->module(); }

    // Sends frames from the device, then waits for an answered request, so that they are queued.
    void deliver(const std::vector<std::string> &frames) {
        sim_->clearFrames();
        for (const std::string &hex : frames) {
            ASSERT_EQ(sim_->device().command("send " + hex), "ok");
        }
        // A fresh SystemClass on the same module makes a request that the device answers after the
        // frames above, so those frames have arrived by the time getModel returns.
        SystemClass system;
        system.init(&module(), 0);
        uint8_t model = 0;
        ASSERT_EQ(system.getModel(&model), vErrNone);
    }

    // Delivers the frames, then silences the device.
    void deliverSilently(const std::vector<std::string> &frames) {
        deliver(frames);
        sim_->device().command("silent");
    }

    // The query may take its queued reply before its request reaches the device, which must
    // not answer it late into the next query.
    void resumeOnceHeard() {
        // Resumes only after the device has recorded at least two requests, waiting up to 2000 ms,
        // so the query's own request arrived while the device was silent and went unanswered.
        EXPECT_TRUE(pollUntil([] { return sim_->requests().size() >= 2; }, 2000));
        sim_->device().command("resume");
    }
};

// While connected, getConfig works and reports enabled 0, but setConfig gives vErrMode, a second
// connect vErrBusy, and reconnect vErrConnection. Routing through each other works in both
// directions, and disconnecting other leaves this module connected.
TEST_F(ConnectedModuleTest, ConnectionStateGuardsSettingsAndSpecifier) {
    vEtherConfig config;
    EXPECT_EQ(module().getConfig(&config), vErrNone);
    EXPECT_EQ(config.enabled, 0);
    EXPECT_EQ(module().getConfig(nullptr), vErrParam);
    EXPECT_EQ(module().setConfig(config), vErrMode);
    EXPECT_EQ(module().connectFromSpec(loopbackSpec(1)), vErrBusy);
    EXPECT_EQ(module().reconnect(), vErrConnection);
    Module other(2, 0);
    EXPECT_EQ(other.connectThroughLinkModule(module()), vErrNone);
    EXPECT_EQ(module().connectThroughLinkModule(other), vErrNone);
    other.disconnect();
    EXPECT_TRUE(module().isConnected());
}

// Once disconnected, setConfig is accepted again, and reconnect reuses the specifier from the
// earlier connect.
TEST_F(ConnectedModuleTest, ReconnectUsesTheStoredSpecifier) {
    module().disconnect();
    EXPECT_FALSE(module().isConnected());
    EXPECT_EQ(module().setConfig(privateConfig()), vErrNone);
    EXPECT_EQ(module().reconnect(), vErrNone);
    EXPECT_TRUE(module().isConnected());
}

// hasUEI is expected to give vErrInvalidOption for option 60, vErrInvalidEntity for class 99, and
// vErrParam when the last argument is 0xC0 or 0x41.
TEST_F(ConnectedModuleTest, InformationQueries) {
    uint32_t build = 0;
    EXPECT_EQ(module().getBuild(&build), vErrNone);
    EXPECT_EQ(build, 1234u);
    EXPECT_EQ(module().getBuild(nullptr), vErrParam);
    EXPECT_EQ(module().hasUEI(3, 9, 0, 0x40), vErrNone);
    EXPECT_EQ(module().hasUEI(3, 60, 0, 0x80), vErrInvalidOption);
    EXPECT_EQ(module().hasUEI(99, 1, 0, 0), vErrInvalidEntity);
    EXPECT_EQ(module().hasUEI(3, 8, 0, 0xC0), vErrParam);
    EXPECT_EQ(module().hasUEI(3, 8, 0, 0x41), vErrParam);
    // count starts at 9 so that the test only passes if classQuantity writes it.
    uint8_t count = 9;
    EXPECT_EQ(module().classQuantity(3, &count), vErrNone);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(module().subClassQuantity(3, 1, &count), vErrNone);
    EXPECT_EQ(module().entityGroup(3, 1, &count), vErrNone);
    EXPECT_EQ(module().classQuantity(3, nullptr), vErrParam);
}

// Each query here takes a queued frame while the device is silent: getBuild refuses its frame with
// vErrSize and leaves build at 7, classQuantity refuses with vErrUnknown yet sets count to 0, and
// debug gives vErrIO.
TEST_F(ConnectedModuleTest, MalformedInformationRepliesAreRefused) {
    uint32_t build = 7;
    deliverSilently({"06 05 49 FF 01 02 03"});
    EXPECT_EQ(module().getBuild(&build), vErrSize);
    EXPECT_EQ(build, 7u);
    // Between queries, the device answers again only after the silenced request has reached it.
    resumeOnceHeard();
    deliverSilently({"06 04 49 04 09 05"});
    uint8_t count = 5;
    EXPECT_EQ(module().classQuantity(3, &count), vErrUnknown);
    EXPECT_EQ(count, 0);
    resumeOnceHeard();
    deliverSilently({"06 03 17 01 03"});
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(module().debug(data, sizeof data), vErrIO);
    resumeOnceHeard();
}

// Modules behind one router share its link: a late answer of another module to the same query
// is not this module's.
TEST_F(ConnectedModuleTest, RepliesOfOtherModulesAreNotTaken) {
    constexpr uint8_t kOtherModule = 0x10;
    // Every frame carries address kOtherModule, so each query must skip past them to reach the
    // device's own reply.
    deliver({"10 06 49 FF 00 00 00 37", "10 04 49 04 03 05", "10 02 17 02"});
    uint32_t build = 0;
    EXPECT_EQ(module().getBuild(&build), vErrNone);
    EXPECT_EQ(build, 1234u);
    uint8_t count = 0;
    EXPECT_EQ(module().classQuantity(3, &count), vErrNone);
    EXPECT_EQ(count, 1);
    const uint8_t data[] = {1};
    EXPECT_EQ(module().debug(data, sizeof data), vErrNone);
    // Nonzero selects packets from the other module, and the expected count of 3, one for each
    // delivered frame, shows that no query consumed any of them.
    auto fromOtherModule = [](const vPacket *packet, const void *) -> uint8_t {
        return packet->address == kOtherModule;
    };
    EXPECT_EQ(vLink_DrainPackets(module().getLink()->getLinkId(), fromOtherModule, nullptr), 3u);
}

// Lengths 0 through 27 are accepted, and 28 is refused with vErrParam.
TEST_F(ConnectedModuleTest, EchoTestTakesUpTo27Bytes) {
    uint8_t data[28];
    for (int i = 0; i < 28; ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(module().debug(data, 27), vErrNone);
    EXPECT_EQ(module().debug(data, 0), vErrNone);
    EXPECT_EQ(module().debug(data, 28), vErrParam);
}

// disablePacketLog before any enable gives vErrParam; after logging to a file in a temporary
// directory, it succeeds.
TEST_F(ConnectedModuleTest, PacketLogWantsToBeEnabledFirst) {
    EXPECT_EQ(module().disablePacketLog(), vErrParam);
    TemporaryDirectory directory;
    std::string path = directory.path() + "/packets.log";
    EXPECT_EQ(module().enablePacketLog(path.c_str()), vErrNone);
    EXPECT_EQ(module().disablePacketLog(), vErrNone);
}

// A module that was never connected gives vErrConnection for the queries, checked even before
// debug's null data, but gives vErrConfiguration for disablePacketLog.
TEST(ModuleQueriesTest, NeedARunningLink) {
    Module module(2, 0);
    uint32_t build = 0;
    uint8_t count = 0;
    EXPECT_EQ(module.getBuild(&build), vErrConnection);
    EXPECT_EQ(module.classQuantity(3, &count), vErrConnection);
    EXPECT_EQ(module.hasUEI(3, 1, 0, 0), vErrConnection);
    EXPECT_EQ(module.debug(nullptr, 0), vErrConnection);
    EXPECT_EQ(module.disablePacketLog(), vErrConfiguration);
}

} // namespace
