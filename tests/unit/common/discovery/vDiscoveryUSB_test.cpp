// USB discovery over the simulated bus.
#include "support/DiscoveryCollector.h"
#include "support/UsbBusSimulator.h"

#include <quillmark/vDiscovery.h>
#include <quillmark/vUsbIdentity.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Each test gets its own simulated bus. add sends it a line "add <serial> [key=value...]", and the
// test fails at once if the simulator refuses the line.
class UsbDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(bus.running()); }
    void add(const std::string &arguments) { ASSERT_TRUE(bus.command("add " + arguments)); }
    // Interface address 0 is passed; the USB search is not given an address to use.
    uint8_t search(DiscoveryCollector &collector) {
        return vDiscovery_EnumerateModules(linkTypeUSB, DiscoveryCollector::callback, &collector,
                                           0);
    }

    UsbBusSimulator bus;
};

TEST_F(UsbDiscoveryTest, EachFamilyDeviceOnceWithItsSerialNumberAndModel) {
    // The model comes from the product id: pid=0x0013 gives model 19, and pid=0x0005 gives model 5
    // below.
    add("40F5849A pid=0x0013");
    // A composite device: another function first, the family interface second.
    add("0000BEEF pid=0x0005 first=03:01:02");
    // The same serial number again (a second interface of one device): reported once.
    add("40F5849A pid=0x0013");
    // A serial text with letters still yields a number: the expected serial for this device is
    // 12345, with model 0x10 from its pid.
    add("RFICB12345.A pid=0x0010");
    // Not the family's: another vendor, no family interface, an unreadable or zero serial.
    add("11111111 vid=0x0424");
    add("22222222 class=03:00:00");
    add("NOTASERIAL");
    // A serial that reads as zero is skipped like the unreadable one above.
    add("00000000");
    DiscoveryCollector collector;
    // Three are reported: 40F5849A once despite its second entry, 0000BEEF, and the RFICB device.
    // The four devices after them do not count.
    EXPECT_EQ(search(collector), 3);
    ASSERT_EQ(collector.specs.size(), 3u);
    const struct {
        uint32_t serial;
        uint32_t model;
    } expected[] = {{0x40F5849A, 19}, {0xBEEF, 5}, {12345, 0x10}};
    for (size_t i = 0; i < collector.specs.size(); ++i) {
        const linkSpec &spec = collector.specs[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(spec.type, linkTypeUSB);
        EXPECT_EQ(spec.serial_num, expected[i].serial);
        EXPECT_EQ(spec.model, expected[i].model);
        // For USB specs, ip_address carries the serial number, and the module and router fields
        // stay zero.
        EXPECT_EQ(spec.ip_address, expected[i].serial);
        EXPECT_EQ(spec.module, 0u);
        EXPECT_EQ(spec.router, 0u);
        EXPECT_EQ(spec.router_serial, 0u);
    }
}

TEST_F(UsbDiscoveryTest, ACallbackThatAsksToStopEndsTheSearch) {
    add("40F5849A");
    add("40F5849B");
    // With take false, the callback still receives the spec, but the search returns 0. The count
    // covers only specs the callback accepted, and stopAfter ends the search after the first spec
    // either way.
    for (bool take : {true, false}) {
        DiscoveryCollector collector;
        collector.stopAfter = 1;
        collector.take = take;
        EXPECT_EQ(search(collector), take ? 1 : 0);
        EXPECT_EQ(collector.specs.size(), 1u);
    }
}

// Of 130 devices, the first 128 in the order added are reported, so the last one has serial 0x1000
// + 128.
TEST_F(UsbDiscoveryTest, AtMost128DevicesAreReported) {
    for (int i = 1; i <= 130; ++i) {
        char serial[16];
        // For example, i = 1 gives the serial text "00001001".
        std::snprintf(serial, sizeof serial, "%08X", 0x1000 + i);
        add(serial);
    }
    DiscoveryCollector collector;
    EXPECT_EQ(search(collector), 128);
    EXPECT_EQ(collector.specs.back().serial_num, 0x1000u + 128);
}

TEST_F(UsbDiscoveryTest, FindModuleAndFindFirstModule) {
    // The zero serial is skipped, which is why FindFirstModule below returns 0x40F5849A.
    add("00000000");
    add("40F5849A pid=0x0004");
    add("0000BEEF pid=0x0005");
    linkSpec *found = vDiscovery_FindModule(linkTypeUSB, 0xBEEF, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serial_num, 0xBEEFu);
    EXPECT_EQ(found->model, 5u);
    // Destroying the spec reports vErrNone.
    EXPECT_EQ(vLinkSpec_Destroy(&found), vErrNone);
    EXPECT_EQ(vDiscovery_FindModule(linkTypeUSB, 0x12345678, 0), nullptr);
    found = vDiscovery_FindFirstModule(linkTypeUSB, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serial_num, 0x40F5849Au);
    vLinkSpec_Destroy(&found);
}

// Serial and invalid link types return 0, leave the callback uncalled, and FindFirstModule gives
// nullptr.
TEST(Discovery, OtherTransportsFindNothing) {
    DiscoveryCollector collector;
    EXPECT_EQ(
        vDiscovery_EnumerateModules(linkTypeSerial, DiscoveryCollector::callback, &collector, 0),
        0);
    EXPECT_EQ(
        vDiscovery_EnumerateModules(linkTypeInvalid, DiscoveryCollector::callback, &collector, 0),
        0);
    EXPECT_TRUE(collector.specs.empty());
    EXPECT_EQ(vDiscovery_FindFirstModule(linkTypeSerial, 0), nullptr);
}

TEST(Discovery, DottedTextOfAnAddressNeedsRoomFor22Bytes) {
    const uint32_t loopback = 0x0100007F;
    char buffer[32];
    EXPECT_EQ(vDiscovery_ConvertIPv4Interface(loopback, buffer, 21), 0u);
    EXPECT_EQ(vDiscovery_ConvertIPv4Interface(loopback, buffer, 22), 9u);
    EXPECT_STREQ(buffer, "127.0.0.1");
    EXPECT_EQ(vDiscovery_ConvertIPv4Interface(0xFF02A8C0, buffer, sizeof buffer), 13u);
    EXPECT_STREQ(buffer, "192.168.2.255");
    // A null buffer gives 0 from both calls.
    EXPECT_EQ(vDiscovery_ConvertIPv4Interface(loopback, nullptr, 22), 0u);
    EXPECT_EQ(vDiscovery_GetIPv4Interfaces(nullptr, 10), 0u);
}

TEST(BeaconInterface, OnlyAddressesTheEmptyTextAndStarAreTaken) {
    // Both setters refuse names, partial addresses, out-of-range octets, extra octets and trailing
    // spaces.
    for (const char *invalid : {"eth0", "10.213.0", "10.213.0.256", "1.2.3.4.5", "1.2.3.4 "}) {
        SCOPED_TRACE(invalid);
        EXPECT_FALSE(zBeaconInterface_setAndLock(invalid));
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(invalid));
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    for (const char *valid : {"*", "", "10.213.0.1"}) {
        SCOPED_TRACE(valid);
        // Each successful setAndLock is paired with unlock before the next set.
        ASSERT_TRUE(zBeaconInterface_setAndLock(valid));
        EXPECT_STREQ(zBeaconInterface_get(), valid);
        zBeaconInterface_unlock();
    }
}

TEST(BeaconInterface, ABackupIsPutBackOnRestore) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.213.0.4"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("127.0.0.1"));
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "10.213.0.4");
    // After the restore, both the interface and the backup read 10.213.0.4.
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_getAndLock(), "10.213.0.4");
    zBeaconInterface_unlock();
    EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "10.213.0.4");
    zBeaconInterface_unlock();
    // The interface is reset to the empty text, so later tests start from it.
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

} // namespace
