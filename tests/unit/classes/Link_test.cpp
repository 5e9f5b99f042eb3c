// The Link class: settings, connection and traffic, against the simulated device.
#include "classes/LinkTestSupport.h"
#include "support/Polling.h"
#include "support/TemporaryDirectory.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <algorithm>

namespace {

using Veltrona::Quillmark::Link;
using Veltrona::Quillmark::vEtherConfig;
using Transport = SimDeviceProcess::Transport;

// Option and command numbers used in the requests below. The device answers a packet with command
// kEcho by sending back that command byte followed by the payload, as the 27-byte test shows.
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kNameOption = 32;
constexpr uint8_t kEcho = 23;

// Builds a read request by ORing UEI_OPTION_GET into the option and UEI_INDEX_REQUEST into the
// index. The type ueiTypeVoid means the request carries no value.
uei getRequest(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    uei request{};
    request.module = module;
    request.command = command;
    request.option = option | UEI_OPTION_GET;
    request.index = index | UEI_INDEX_REQUEST;
    request.type = ueiTypeVoid;
    return request;
}

// Unlike getRequest, the fields are set with no flags. The result is handed to receiveUEI as the
// structure the reply is written into.
uei replyMatch(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    uei match{};
    match.module = module;
    match.command = command;
    match.option = option;
    match.index = index;
    return match;
}

// Asks the device for its model through the UEI members; -1 when no reply came.
int askModel(Link &link) {
    // Each failure collapses to -1, so a caller only learns that no usable model came back, not
    // why.
    if (link.sendUEI(getRequest(kDeviceAddress, cmdSYSTEM, kModelOption, 0)) != vErrNone) {
        return -1;
    }
    uei reply = replyMatch(kDeviceAddress, cmdSYSTEM, kModelOption, 0);
    if (link.receiveUEI(kDeviceAddress, cmdSYSTEM, kModelOption, 0, &reply) != vErrNone) {
        return -1;
    }
    // A reply of any type other than a single byte also counts as no model.
    return reply.type == ueiTypeByte ? reply.value.byteVal : -1;
}

// ---- without a device ----

TEST(LinkSettings, StartsWithDefaultsAndNoSpecifier) {
    // In the default state the name is "Link" and the configuration has the broker on, fallback
    // on, local-only on, port 0 and the loopback interface. There is no specifier, so connect
    // fails with vErrConfiguration while disconnect and reset still succeed.
    Link link;
    EXPECT_STREQ(link.getName(), "Link");
    EXPECT_STREQ(Link("Router").getName(), "Router");
    vEtherConfig config{};
    // Preset to a value no default uses, to prove getConfig overwrites the field.
    config.enabled = 9;
    ASSERT_EQ(link.getConfig(&config), vErrNone);
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(config.fallback, 1);
    EXPECT_EQ(config.localOnly, 1);
    EXPECT_EQ(config.port, 0);
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&config.networkInterface, loopback, 4), 0);
    EXPECT_EQ(link.getConfig(nullptr), vErrParam);
    linkSpec spec{};
    EXPECT_EQ(link.getLinkSpecifier(&spec), vErrNotFound);
    EXPECT_EQ(link.getStatus(), linkStatusError);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.connect(), vErrConfiguration);
    EXPECT_EQ(link.disconnect(), vErrNone);
    EXPECT_EQ(link.reset(), vErrNone);
    // Preset to a nonzero value so the check below shows getModuleAddress clears it even when it
    // fails.
    uint8_t address = 0x55;
    EXPECT_EQ(link.getModuleAddress(&address), vErrNotReady);
    EXPECT_EQ(address, 0);
}

TEST(LinkSettings, KeepsAtMost1024CharactersOfItsName) {
    const std::string longName(1500, 'n');
    // With a 1500-character name, getName returns only the first 1024 characters.
    EXPECT_EQ(std::string(Link(longName.c_str()).getName()), longName.substr(0, 1024));
}

TEST(LinkSettings, KeepsACopyOfTheSpecifierAndTheConfiguration) {
    linkSpec spec{};
    spec.type = linkTypeSerial;
    spec.serial_num = 0x1234;
    std::strcpy(spec.serial_port, "/dev/ttyS7");
    Link link(spec, "Serial");
    // Changed after construction; the stored specifier still shows 0x1234, so the Link kept its
    // own copy.
    spec.serial_num = 0;
    linkSpec stored{};
    ASSERT_EQ(link.getLinkSpecifier(&stored), vErrNone);
    EXPECT_EQ(stored.serial_num, 0x1234u);
    EXPECT_STREQ(stored.serial_port, "/dev/ttyS7");
    vEtherConfig config = privateConfig();
    config.port = 4321;
    ASSERT_EQ(link.setConfig(config), vErrNone);
    vEtherConfig read{};
    link.getConfig(&read);
    EXPECT_EQ(read.enabled, 0);
    EXPECT_EQ(read.port, 4321);
}

// Every case turns the broker off. An out-of-range type gets the same vErrMode as linkTypeInvalid.
// vEther with the broker off is a configuration error. TCP and serial only fail when the
// connection is actually tried. In each case the link id stays 0.
TEST(LinkSettings, SpecifiersThatCannotBeOpenedAreRefusedByKind) {
    struct Case {
        linkType type;
        uint8_t enabled;
        vErr expected;
    } cases[] = {
        {linkTypeInvalid, 0, vErrMode},
        {static_cast<linkType>(9), 0, vErrMode},
        {linkTypeVEther, 0, vErrConfiguration},
        // Nothing listens at port 1 of the loopback address.
        {linkTypeTCPIP, 0, vErrConnection},
        {linkTypeSerial, 0, vErrConnection},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.type);
        linkSpec spec{};
        spec.type = test.type;
        // Only the serial case needs a port path. Every other type gets the loopback address with
        // port 1.
        if (test.type == linkTypeSerial) {
            spec.baud_rate = 115200;
            std::strcpy(spec.serial_port, "/dev/qm-no-such-port");
        } else {
            spec.ip_address = loopbackAddress();
            spec.port = 1;
        }
        Link link(spec, "Refused");
        vEtherConfig config = privateConfig();
        config.enabled = test.enabled;
        link.setConfig(config);
        EXPECT_EQ(link.connect(), test.expected);
        EXPECT_EQ(link.getLinkId(), 0);
    }
}

// A Link that was never connected answers every traffic call with vErrConnection. The packet-log
// calls answer with vErrConfiguration instead.
TEST(LinkTraffic, EveryMemberRefusesWithoutALink) {
    Link link;
    uint8_t buffer[V_PACKET_MAX_DATA] = {};
    uint32_t length = 0;
    uint16_t number = 0;
    uint32_t count = 0;
    uei reply{};
    StreamStatusEntry rows[1];
    EXPECT_EQ(link.sendUEI(getRequest(kDeviceAddress, 3, 8, 0)), vErrConnection);
    EXPECT_EQ(link.sendUEI(getRequest(kDeviceAddress, 3, 8, 0), 1), vErrConnection);
    EXPECT_EQ(link.receiveUEI(kDeviceAddress, 3, 8, 0, &reply), vErrConnection);
    EXPECT_EQ(link.sendPacket(kDeviceAddress, kEcho, 0, nullptr), vErrConnection);
    EXPECT_EQ(link.receivePacket(kDeviceAddress, nullptr, &length, buffer), vErrConnection);
    EXPECT_EQ(link.storeSlotSize(kDeviceAddress, 0, 0, &number), vErrConnection);
    EXPECT_EQ(link.loadStoreSlot(kDeviceAddress, 0, 0, buffer, 1), vErrConnection);
    EXPECT_EQ(link.getFactoryData(kDeviceAddress, 0, buffer, sizeof buffer, &count),
              vErrConnection);
    EXPECT_EQ(link.enableStream(kDeviceAddress, 3, 8, 0, true), vErrConnection);
    EXPECT_EQ(link.getStreamStatus(kDeviceAddress, 3, 0xFF, 0, 0xFF, rows, 1, &count),
              vErrConnection);
    EXPECT_EQ(link.enablePacketLog("/tmp/none"), vErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), vErrConfiguration);
}

// ---- against the simulated device, over each transport ----

class LinkOverTransport : public ConnectedLinkTest,
                          public ::testing::WithParamInterface<Transport> {
  protected:
    // GetParam picks the transport before the base constructor starts the simulated device, so
    // SetUp connects over that transport.
    LinkOverTransport() : ConnectedLinkTest(GetParam()) {}
};

TEST_P(LinkOverTransport, RunsAndAnswersUEIsAndTheAddressQuery) {
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.getStatus(), linkStatusRunning);
    EXPECT_EQ(askModel(link), kDeviceModel);
    uint8_t address = 0;
    // The address reported is the one the device was started with through --address.
    EXPECT_EQ(link.getModuleAddress(&address), vErrNone);
    EXPECT_EQ(address, kDeviceAddress);
}

TEST_P(LinkOverTransport, SettingsStayPutWhileRunningAndTheLinkGoesWithTheLastUse) {
    // While connected, the configuration, the specifier and a second connect are each refused,
    // each with its own code.
    EXPECT_EQ(link.setConfig(privateConfig()), vErrMode);
    EXPECT_EQ(link.setLinkSpecifier(specFor(transport, device)), vErrBusy);
    EXPECT_EQ(link.connect(), vErrConnection);
    const int32_t id = link.getLinkId();
    EXPECT_EQ(link.disconnect(), vErrNone);
    EXPECT_EQ(link.getLinkId(), 0);
    EXPECT_EQ(link.getStatus(), linkStatusError);
    // The old id now reports linkStatusInvalid through the C interface. This object was its only
    // user, so disconnect closed the link itself and not just this object's use of it.
    EXPECT_EQ(vLink_GetStatus(id), linkStatusInvalid);
    // Once disconnected, the configuration can be changed again and a new connection to the same
    // device works.
    EXPECT_EQ(link.setConfig(privateConfig()), vErrNone);
    EXPECT_EQ(link.connect(), vErrNone);
    EXPECT_EQ(askModel(link), kDeviceModel);
}

// transportName turns each parameter into the test-name suffix, for example .../tcp.
INSTANTIATE_TEST_SUITE_P(Transports, LinkOverTransport,
                         ::testing::Values(Transport::tcp, Transport::pty, Transport::usb),
                         transportName);

// ---- traffic, over TCP ----

class LinkTrafficTest : public ConnectedLinkTest {};

TEST_F(LinkTrafficTest, AModuleAddressThatNamesNoModuleIsRefused) {
    // 0x05 is included next to the two extreme values, to show that any address the device does
    // not answer from is refused with vErrPacket.
    for (uint8_t module : {0x00, 0x05, 0xFF}) {
        SCOPED_TRACE(module);
        EXPECT_EQ(link.sendUEI(getRequest(module, 3, 8, 0)), vErrPacket);
        EXPECT_EQ(link.sendPacket(module, kEcho, 0, nullptr), vErrPacket);
    }
}

TEST_F(LinkTrafficTest, AnErrorReplyCarriesItsIndexByteAndCode) {
    // The system entity has no option 5; the device says so itself.
    ASSERT_EQ(link.sendUEI(getRequest(kDeviceAddress, cmdSYSTEM, 5, 0)), vErrNone);
    uei reply = replyMatch(kDeviceAddress, cmdSYSTEM, 5, 0);
    ASSERT_EQ(link.receiveUEI(kDeviceAddress, cmdSYSTEM, 5, 0, &reply), vErrNone);
    // The reply's index is 0 with the high bit set. Its byte value holds the device's error code.
    EXPECT_EQ(reply.index, 0x80);
    EXPECT_EQ(reply.value.byteVal, vErrInvalidOption);
    // [cmd, option, index | 0x80, 0x0D], sent unasked.
    ASSERT_EQ(device.command("send 0804031E820D"), "ok");
    reply = replyMatch(kDeviceAddress, cmdSYSTEM, 0x1E, 2);
    // The frame's index is 0x82, yet asking for index 2 finds it. The high bit is kept in
    // reply.index rather than blocking the match.
    ASSERT_EQ(link.receiveUEI(kDeviceAddress, cmdSYSTEM, 0x1E, 2, &reply), vErrNone);
    EXPECT_EQ(reply.index, 0x82);
    EXPECT_EQ(reply.value.byteVal, 13);
}

TEST_F(LinkTrafficTest, ASixByteReplyIsTakenWithoutTouchingTheValue) {
    ASSERT_EQ(device.command("send 0806031E02010203"), "ok");
    uei reply = replyMatch(kDeviceAddress, cmdSYSTEM, 0x1E, 2);
    // Preset so the check can show that a six-byte reply is accepted but leaves the value
    // untouched.
    reply.value.intVal = 0xDEADBEEF;
    ASSERT_EQ(link.receiveUEI(kDeviceAddress, cmdSYSTEM, 0x1E, 2, &reply), vErrNone);
    EXPECT_EQ(reply.value.intVal, 0xDEADBEEFu);
}

TEST_F(LinkTrafficTest, ADifferentFilterDecidesWhatIsTaken) {
    ASSERT_EQ(device.command("send 08040312000A 08040312000B"), "ok");
    // Returning false skips a packet. The filter writes the value itself through ref, which
    // receiveUEI passes as the reply structure.
    auto secondOnly = [](const vPacket *packet, const void *ref) -> uint8_t {
        if (packet->dataSize != 4 || packet->data[3] != 0x0B) {
            return false;
        }
        static_cast<uei *>(const_cast<void *>(ref))->value.byteVal = packet->data[3];
        return true;
    };
    uei reply{};
    ASSERT_EQ(link.receiveUEI(kDeviceAddress, 3, 0x12, 0, &reply, secondOnly), vErrNone);
    // 0x0B could only have come from the second frame, so the first one was passed over.
    EXPECT_EQ(reply.value.byteVal, 0x0B);
}

TEST_F(LinkTrafficTest, APacketTakesAtMost27BytesAfterItsCommand) {
    uint8_t payload[28];
    for (uint8_t at = 0; at < sizeof payload; ++at) {
        payload[at] = static_cast<uint8_t>(0xA0 + at);
    }
    // 28 bytes plus the command would exceed the packet's data, so the call is refused with
    // vErrParam. At 27 it is accepted.
    EXPECT_EQ(link.sendPacket(kDeviceAddress, kEcho, 28, payload), vErrParam);
    ASSERT_EQ(link.sendPacket(kDeviceAddress, kEcho, 27, payload), vErrNone);
    const uint8_t match[] = {kEcho, 0xA0};
    uint8_t buffer[V_PACKET_MAX_DATA] = {};
    // On entry, length is the number of bytes in match that the packet must start with. On return
    // it is the size of the packet taken: here 28, the echoed command plus 27 payload bytes.
    uint32_t length = sizeof match;
    ASSERT_EQ(link.receivePacket(kDeviceAddress, match, &length, buffer), vErrNone);
    EXPECT_EQ(length, 28u);
    EXPECT_EQ(buffer[0], kEcho);
    EXPECT_EQ(std::memcmp(buffer + 1, payload, 27), 0);
}

TEST_F(LinkTrafficTest, ReceivePacketWaitsForTheMatchAndGivesUpAfterASecond) {
    ASSERT_EQ(device.command("send 04025D01 0802AB01"), "ok");
    const uint8_t match[] = {0xAB};
    uint8_t buffer[V_PACKET_MAX_DATA] = {};
    uint32_t length = sizeof match;
    // Only the second frame starts with 0xAB. It is taken, and the earlier frame is kept for the
    // call below.
    ASSERT_EQ(link.receivePacket(kDeviceAddress, match, &length, buffer), vErrNone);
    EXPECT_EQ(length, 2u);
    // Length 0 takes whatever comes first, from any sender.
    length = 0;
    ASSERT_EQ(link.receivePacket(kDeviceAddress, nullptr, &length, buffer), vErrNone);
    EXPECT_EQ(buffer[0], 0x5D);
    length = sizeof match;
    // Nothing matching remains, so the call gives up with vErrTimeout.
    EXPECT_EQ(link.receivePacket(kDeviceAddress, match, &length, buffer), vErrTimeout);
}

TEST_F(LinkTrafficTest, DroppingMatchingRepliesLeavesTheOthers) {
    // Two stale answers to the model question, then an unrelated packet that marks their
    // arrival.
    ASSERT_EQ(device.command("send 080403080055 08040308800C 08020101"), "ok");
    const uint8_t marker[] = {0x01};
    uint8_t buffer[V_PACKET_MAX_DATA] = {};
    uint32_t length = sizeof marker;
    // Waiting for the marker ensures both stale replies have arrived before they are dropped,
    // because they were sent ahead of it.
    ASSERT_EQ(link.receivePacket(kDeviceAddress, marker, &length, buffer), vErrNone);
    // Without this, askModel's receive could take a stale answer instead of the one to its own
    // request.
    EXPECT_EQ(link.dropMatchingUEIPackets(kDeviceAddress, cmdSYSTEM, kModelOption, 0), vErrNone);
    EXPECT_EQ(askModel(link), kDeviceModel);
}

TEST_F(LinkTrafficTest, AByteSequenceGoesOutInPacketsOf24Bytes) {
    uint8_t name[50];
    for (uint8_t at = 0; at < sizeof name; ++at) {
        name[at] = static_cast<uint8_t>('a' + at % 26);
    }
    uei request{};
    request.module = kDeviceAddress;
    request.command = cmdSYSTEM;
    request.option = kNameOption | UEI_OPTION_SET;
    request.index = UEI_INDEX_REQUEST;
    request.type = ueiTypeBytes;
    request.value.bytesData = name;
    request.value.bytesLength = sizeof name;
    // Sent before the request, so the frames read afterwards belong to this exchange.
    device.command("clear");
    ASSERT_EQ(link.sendUEI(request), vErrNone);
    uei reply = replyMatch(kDeviceAddress, cmdSYSTEM, kNameOption | UEI_OPTION_SET_REPLY, 0);
    ASSERT_EQ(link.receiveUEI(kDeviceAddress, cmdSYSTEM, reply.option, 0, &reply), vErrNone);
    // An index of 0 has no error bit, so the device accepted the name.
    EXPECT_EQ(reply.index, 0);
    std::vector<std::string> sizes;
    for (const std::string &frame : device.frames()) {
        // Picks frames that start with "08" and have "03" at characters 4–5, and collects
        // characters 2–3. The 50 bytes split as 24 + 24 + 2. Each recorded size is four more than
        // its share: 28 is 0x1C and 6 is 06.
        if (frame.rfind("08", 0) == 0 && frame.size() > 6 && frame.substr(4, 2) == "03") {
            sizes.push_back(frame.substr(2, 2));
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"1C", "1C", "06"}));
}

TEST_F(LinkTrafficTest, AnAssignedLinkSharesTheConnectionUntilTheLastObjectGoes) {
    const int32_t id = link.getLinkId();
    {
        Link other("Other");
        // Assignment makes both objects use the same link id. When other goes out of scope only
        // its use is released, and link stays connected.
        other = link;
        EXPECT_EQ(other.getLinkId(), id);
        EXPECT_EQ(askModel(other), kDeviceModel);
    }
    EXPECT_TRUE(link.isConnected());
    Link copy(link);
    // Assigning a fresh Link drops link's use and leaves it with id 0. The copy made just before
    // keeps the connection alive.
    link = Link("Fresh");
    EXPECT_EQ(link.getLinkId(), 0);
    EXPECT_TRUE(copy.isConnected());
    EXPECT_EQ(askModel(copy), kDeviceModel);
}

TEST_F(LinkTrafficTest, ALinkModuleLendsItsLinkToAnotherObject) {
    Link never;
    Link routed(specFor(transport, device), "Routed");
    routed.setConfig(privateConfig());
    // A Link that was never connected has no link to lend, so the call fails with
    // vErrInitialization.
    EXPECT_EQ(routed.connectThroughLinkModule(never), vErrInitialization);
    ASSERT_EQ(routed.connectThroughLinkModule(link), vErrNone);
    EXPECT_EQ(routed.getLinkId(), link.getLinkId());
    routed.disconnect();
    // One use was released; the lender's remains.
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(askModel(link), kDeviceModel);
}

TEST_F(LinkTrafficTest, ThePacketLogWritesFramesAndTheStartMarker) {
    TemporaryDirectory directory;
    const std::string path = directory.file("packets.log");
    // With a link but no log running, disabling fails with vErrParam. Without a link it fails with
    // vErrConfiguration.
    EXPECT_EQ(link.disablePacketLog(), vErrParam);
    ASSERT_EQ(link.enablePacketLog(path.c_str()), vErrNone);
    EXPECT_EQ(askModel(link), kDeviceModel);
    // The request to the device, and its answer [8, 4, 3, 8, 0, 13].
    const std::string sent = "5 > 0x8 0x3 0x3 0x48 0x20 \r\n";
    const std::string received = "6 < 0x8 0x4 0x3 0x8 0x0 0xD \r\n";
    // The log file may be written after askModel returns, so the file is read again until both
    // lines appear or the poll gives up.
    EXPECT_TRUE(pollUntil(
        [&] {
            const std::string log = readWholeFile(path);
            return log.find(sent) != std::string::npos && log.find(received) != std::string::npos;
        },
        3000));
    EXPECT_EQ(link.disablePacketLog(), vErrNone);
    const std::string log = readWholeFile(path);
    // The link's own start frame may be written just before or after the marker.
    const size_t marker = log.find("6 < START\r\n");
    ASSERT_NE(marker, std::string::npos) << log;
    // The start marker must come before the first logged request.
    EXPECT_LT(marker, log.find(sent)) << log;
}

TEST_F(LinkTrafficTest, ResetKeepsTheObjectOnTheSameLink) {
    const int32_t id = link.getLinkId();
    EXPECT_EQ(link.reset(), vErrNone);
    EXPECT_EQ(link.getLinkId(), id);
    // Right after a reset the device may not answer yet, so askModel is retried until it returns
    // the model.
    EXPECT_TRUE(pollUntil([&] { return askModel(link) == kDeviceModel; }, 3000, 20));
}

} // namespace
