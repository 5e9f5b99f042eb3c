/*
 * Tests USB enumeration, claiming and bulk transfer through the platform interface, on the real
 * bus and on a bus served by UsbBusSimulator. The platform layer looks for a simulated bus through
 * QM_USB_SIM: with it unset, calls go to the real bus, and a malformed tcp: address in it is
 * refused. Enumeration calls collect for each device, which copies it into the vector passed as
 * the reference.
 */
#include <quillmark/vUsbIdentity.h>

#include "platform/platform.h"
#include "support/UsbBusSimulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool collect(const platform::UsbDeviceInfo &device, void *reference) {
    static_cast<std::vector<platform::UsbDeviceInfo> *>(reference)->push_back(device);
    return true;
}

// The real bus: this machine has no family device (in a container it may have no USB at all).
TEST(UsbBus, LibusbFindsNoFamilyDeviceHere) {
    unsetenv("QM_USB_SIM");
    std::vector<platform::UsbDeviceInfo> found;
    EXPECT_EQ(platform::usbEnumerate(V_FAMILY_VENDOR_ID, collect, &found), vErrNone);
    EXPECT_TRUE(found.empty());
    platform::UsbHandle *handle = nullptr;
    // An open at location 0xFFFF fails here and leaves handle null.
    EXPECT_NE(platform::usbOpen(0xFFFF, 0, &handle), vErrNone);
    EXPECT_EQ(handle, nullptr);
}

TEST(UsbBus, TheSimulatedBusDescribesItsDevices) {
    UsbBusSimulator bus;
    ASSERT_TRUE(bus.running());
    // packet=32 sets the bulk endpoint size, and first= puts an interface of class 0x03 ahead of
    // the family interface, which then has number 1.
    ASSERT_TRUE(bus.command("add 0000BEEF pid=0x0117 packet=32 first=03:01:02"));
    ASSERT_TRUE(bus.command("add 00001234 vid=0x0424"));
    std::vector<platform::UsbDeviceInfo> found;
    // The vendor filter drops the device added with vid=0x0424; a filter of 0 below lists both.
    ASSERT_EQ(platform::usbEnumerate(V_FAMILY_VENDOR_ID, collect, &found), vErrNone);
    ASSERT_EQ(found.size(), 1u);
    const platform::UsbDeviceInfo &device = found[0];
    EXPECT_EQ(device.vendorId, V_FAMILY_VENDOR_ID);
    EXPECT_EQ(device.productId, 0x0117);
    EXPECT_STREQ(device.serialNumber, "0000BEEF");
    ASSERT_EQ(device.interfaceCount, 2);
    EXPECT_EQ(device.interfaces[0].interfaceClass, 0x03);
    const platform::UsbInterfaceInfo &family = device.interfaces[1];
    EXPECT_EQ(family.number, 1);
    EXPECT_EQ(family.interfaceClass, V_FAMILY_INTERFACE_CLASS);
    EXPECT_EQ(family.interfaceSubclass, V_FAMILY_INTERFACE_SUBCLASS);
    EXPECT_EQ(family.interfaceProtocol, V_FAMILY_INTERFACE_PROTOCOL);
    ASSERT_GE(family.endpointCount, 2);
    EXPECT_EQ(family.endpoints[0].type, platform::UsbEndpointType::bulk);
    EXPECT_EQ(family.endpoints[0].maxPacketSize, 32);
    found.clear();
    ASSERT_EQ(platform::usbEnumerate(0, collect, &found), vErrNone);
    EXPECT_EQ(found.size(), 2u);
}

const platform::UsbEndpointInfo *bulkEndpoint(const platform::UsbInterfaceInfo &interface,
                                              bool in) {
    // Direction comes from bit 7 of the endpoint address, which USB sets for IN endpoints; the
    // first bulk endpoint of the wanted direction is returned, or null if there is none.
    for (std::uint8_t e = 0; e < interface.endpointCount; ++e) {
        const platform::UsbEndpointInfo &endpoint = interface.endpoints[e];
        if (endpoint.type == platform::UsbEndpointType::bulk &&
            ((endpoint.address & 0x80) != 0) == in) {
            return &endpoint;
        }
    }
    return nullptr;
}

// The form Windows reaches the simulator by: the same protocol over a loopback TCP connection.
TEST(UsbBus, TheSimulatedBusServesAnExchangeOverLoopbackTcp) {
    UsbBusSimulator bus(UsbBusTransport::loopbackTcp);
    ASSERT_TRUE(bus.running());
    EXPECT_EQ(bus.address().rfind("tcp:127.0.0.1:", 0), 0u);
    ASSERT_TRUE(bus.command("add 40F5849A"));
    std::vector<platform::UsbDeviceInfo> found;
    ASSERT_EQ(platform::usbEnumerate(V_FAMILY_VENDOR_ID, collect, &found), vErrNone);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0].serialNumber, "40F5849A");
    // A device added with no options has only the family interface.
    ASSERT_EQ(found[0].interfaceCount, 1);
    const platform::UsbInterfaceInfo &family = found[0].interfaces[0];
    const platform::UsbEndpointInfo *in = bulkEndpoint(family, true);
    const platform::UsbEndpointInfo *out = bulkEndpoint(family, false);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);

    platform::UsbHandle *handle = nullptr;
    ASSERT_EQ(platform::usbOpen(found[0].location, family.number, &handle), vErrNone);
    platform::UsbHandle *second = nullptr;
    // While the interface is claimed, a second open is refused with vErrBusy.
    EXPECT_EQ(platform::usbOpen(found[0].location, family.number, &second), vErrBusy);
    const std::uint8_t request[] = {0x10, 0x20, 0x30};
    std::size_t sent = 0;
    ASSERT_EQ(platform::usbBulkWrite(handle, out->address, request, sizeof request, &sent, 1000),
              vErrNone);
    EXPECT_EQ(sent, sizeof request);
    std::uint8_t reply[64] = {};
    std::size_t received = 0;
    // The read returns exactly the three bytes written, as the comparison below requires.
    ASSERT_EQ(platform::usbBulkRead(handle, in->address, reply, sizeof reply, &received, 5000),
              vErrNone);
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + received),
              std::vector<std::uint8_t>(request, request + sizeof request));
    platform::usbClose(handle);
    // Closing ended the claim.
    ASSERT_EQ(platform::usbOpen(found[0].location, family.number, &handle), vErrNone);
    platform::usbClose(handle);
}

TEST(UsbBus, AMalformedTcpAddressOfTheSimulatedBusIsRefused) {
    std::vector<platform::UsbDeviceInfo> found;
    // These lack a port, leave it empty, have an octet or port out of range, or give a host name;
    // each makes enumeration fail with vErrParam before any device is reported.
    for (const char *address : {"tcp:127.0.0.1", "tcp:127.0.0.1:", "tcp:127.0.0.256:5000",
                                "tcp:127.0.0.1:65536", "tcp:localhost:5000"}) {
        setenv("QM_USB_SIM", address, 1);
        EXPECT_EQ(platform::usbEnumerate(0, collect, &found), vErrParam) << address;
    }
    // Unset again so the tests after this one see no simulated bus address.
    unsetenv("QM_USB_SIM");
    EXPECT_TRUE(found.empty());
}

} // namespace
