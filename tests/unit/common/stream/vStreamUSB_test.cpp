/*
 * Tests the USB stream against a simulated bus reached through UsbBusSimulator. Its text commands
 * add, plug, unplug, hold and release devices by serial number and send packets to the stream. The
 * tests cover choosing a device by serial number and instance, packet-by-packet and chunk reads,
 * read and wait timeouts, exclusive claiming, unplugging and replugging, interface matching, and
 * reading on one thread while another writes. Devices added without a kind option echo what is
 * written to them, which the round-trip tests rely on, while kind=silent devices deliver only what
 * a send command gives them. The last two tests run without the simulator and expect no device to
 * be found.
 */
#include <quillmark/vStream.h>
#include <quillmark/vUsbIdentity.h>

#include "stream/vStreamPromptWrites.h"
#include "stream/vStreamReadSome.h"
#include "support/UsbBusSimulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

class UsbStreamTest : public ::testing::Test {
  protected:
    // Every test in the fixture needs the simulator, so none goes on past setup without it.
    void SetUp() override { ASSERT_TRUE(bus.running()); }
    void TearDown() override {
        if (stream != nullptr) {
            vStream_Destroy(&stream);
        }
    }
    void plugAndOpen(const std::string &options = "") {
        // Options such as packet=8 or kind=silent follow the serial number in the add command.
        ASSERT_TRUE(bus.command("add 40F5849A " + options));
        ASSERT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNone);
    }
    std::string streamReads(size_t count) {
        std::string got;
        while (got.size() < count) {
            uint8_t byte = 0;
            // Stops at the first read that returns no byte, so a short result shows where the data
            // ran out.
            if (vStream_Read(stream, &byte, 1) != vErrNone) {
                break;
            }
            got.push_back(static_cast<char>(byte));
        }
        return got;
    }
    vErr write(const std::string &bytes) {
        return vStream_Write(stream, reinterpret_cast<const uint8_t *>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
    }

    UsbBusSimulator bus;
    vStream *stream = nullptr;
};

TEST_F(UsbStreamTest, OnlyAFamilyDeviceWithTheSerialNumberIsFound) {
    vStream *out = reinterpret_cast<vStream *>(this);
    // Before any device is added, the lookup fails with vErrNotFound and clears the sentinel.
    EXPECT_EQ(vStream_CreateUSB(kSerial, &out), vErrNotFound);
    EXPECT_EQ(out, nullptr);
    // Neither a device with a neighbouring serial number nor one with the right serial but another
    // vid is taken.
    ASSERT_TRUE(bus.command("add 40F5849B"));
    ASSERT_TRUE(bus.command("add 40F5849A vid=0x1234"));
    EXPECT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNotFound);
    // Here a null out pointer gives vErrParam, where the file and socket streams report
    // vErrResource.
    EXPECT_EQ(vStream_CreateUSB(kSerial, nullptr), vErrParam);
}

TEST_F(UsbStreamTest, SerialNumberStringsInLowerCaseAndTheDecimalFormMatch) {
    // The serial number in lower-case hex still matches kSerial.
    ASSERT_TRUE(bus.command("add 40f5849a"));
    ASSERT_TRUE(bus.command("add RFICB1234.A"));
    ASSERT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNone);
    vStream *decimal = nullptr;
    // Looking up 1234 finds the second device, through the decimal form in its serial string.
    ASSERT_EQ(vStream_CreateUSB(1234, &decimal), vErrNone);
    vStream_Destroy(&decimal);
}

// Two boards may run a loader under one default serial number: each is reached by its instance.
TEST_F(UsbStreamTest, AnInstanceNumberPicksOneOfTheDevicesWithTheSerialNumber) {
    ASSERT_TRUE(bus.command("add 40F5849A"));
    ASSERT_TRUE(bus.command("add 40F5849A"));
    // Instance numbers count from 0 over the devices that share a serial number.
    ASSERT_EQ(vStream_CreateUSBInstance(kSerial, 0, &stream), vErrNone);
    // The first device is held by the stream above; the second opens all the same.
    vStream *second = nullptr;
    ASSERT_EQ(vStream_CreateUSBInstance(kSerial, 1, &second), vErrNone);
    vStream *again = nullptr;
    // Instance 1 is already held by second, so it is busy, while instance 2 does not exist.
    EXPECT_EQ(vStream_CreateUSBInstance(kSerial, 1, &again), vErrBusy);
    EXPECT_EQ(vStream_CreateUSBInstance(kSerial, 2, &again), vErrNotFound);
    EXPECT_EQ(again, nullptr);
    vStream_Destroy(&second);
}

TEST_F(UsbStreamTest, FramesTravelBothWays) {
    plugAndOpen();
    const std::string frame("\x06\x02\x00\x01", 4);
    ASSERT_EQ(write(frame), vErrNone);
    EXPECT_EQ(streamReads(4), frame);
}

TEST_F(UsbStreamTest, BytesOfSeveralPacketsAreServedInOrder) {
    // With 8-byte packets, the 20 bytes need three packets in each direction.
    plugAndOpen("packet=8");
    std::string hex;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        char digits[3];
        // Each byte goes to the send command as two hex digits. i * 11 for i up to 19 gives values
        // 0 to 209, all below 256.
        std::snprintf(digits, sizeof digits, "%02X", i * 11);
        hex += digits;
        expected.push_back(static_cast<char>(i * 11));
    }
    ASSERT_TRUE(bus.command("send 40F5849A " + hex));
    EXPECT_EQ(streamReads(20), expected);
    // A write longer than the OUT packet size goes as several transfers; the echo shows them.
    ASSERT_EQ(write(expected), vErrNone);
    EXPECT_EQ(streamReads(20), expected);
}

// The link engine reads by the chunk, waiting no longer than it asks, so that stopping a link
// never sits out the byte-wise read's long wait; a caller may write its own request.
TEST_F(UsbStreamTest, ChunkReadsTakeWhatAPacketHoldsAndWaitNoLongerThanAsked) {
    // A silent device keeps echoes out of the reads, and 8-byte packets make the 10 bytes sent
    // arrive as 8 and then 2.
    plugAndOpen("kind=silent packet=8");
    EXPECT_TRUE(vStream_HasReadSome(stream));
    EXPECT_TRUE(vStream_HasPromptWrites(stream));
    uint8_t chunk[16] = {};
    uint32_t count = 0;
    // With nothing sent, a chunk read waits at most the 30 ms asked and returns vErrNotReady with
    // count 0.
    EXPECT_EQ(vStream_ReadSome(stream, chunk, sizeof chunk, &count, 30), vErrNotReady);
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(bus.command("send 40F5849A 0102030405060708090A"));
    const struct {
        uint32_t capacity;
        std::string bytes;
    } reads[] = {
        {5, "\x01\x02\x03\x04\x05"}, // part of the first packet
        {16, "\x06\x07\x08"},        // its rest, not the next packet's bytes
        {16, "\x09\x0A"},            // the next packet whole
    };
    // A chunk read never spans packets. It takes 5 of the first 8 bytes, then the other 3 even
    // with room for 16, then the second packet's 2.
    for (const auto &read : reads) {
        ASSERT_EQ(vStream_ReadSome(stream, chunk, read.capacity, &count, 2000), vErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(chunk), count), read.bytes);
    }
}

TEST_F(UsbStreamTest, AReadWaitsOneSecondForAPacketThenIsNotReady) {
    plugAndOpen("kind=silent");
    auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady);
    auto waited = std::chrono::steady_clock::now() - start;
    // A byte-wise read waits about one second for a packet, checked as between 900 ms and 5 s.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

TEST_F(UsbStreamTest, WaitReadableIsBoundedAndSeesAnArrivingPacket) {
    plugAndOpen("kind=silent");
    // WaitReadable returns vErrTimeout after the 30 ms asked, not after the read's one-second
    // wait.
    EXPECT_EQ(vStream_WaitReadable(stream, 30), vErrTimeout);
    ASSERT_TRUE(bus.command("send 40F5849A 0A0B"));
    ASSERT_EQ(vStream_WaitReadable(stream, 2000), vErrNone);
    EXPECT_EQ(streamReads(2), "\x0A\x0B");
}

TEST_F(UsbStreamTest, AnEmptyPacketDeliversNoByte) {
    plugAndOpen("kind=silent");
    // A send with no bytes delivers an empty packet. The first read consumes it and reports
    // vErrNotReady, and byte 07 comes with the next read.
    ASSERT_TRUE(bus.command("send 40F5849A"));
    ASSERT_TRUE(bus.command("send 40F5849A 07"));
    uint8_t byte = 0xEE;
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady);
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNone);
    EXPECT_EQ(byte, 0x07);
}

TEST_F(UsbStreamTest, ADeviceClaimedElsewhereIsBusyUntilReleased) {
    ASSERT_TRUE(bus.command("add 40F5849A"));
    // hold claims the device outside the stream, so creation reports vErrBusy until release.
    ASSERT_TRUE(bus.command("hold 40F5849A"));
    vStream *out = reinterpret_cast<vStream *>(this);
    EXPECT_EQ(vStream_CreateUSB(kSerial, &out), vErrBusy);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(bus.command("release 40F5849A"));
    ASSERT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNone);
    vStream *second = nullptr;
    // A second stream on a device this process has already claimed is busy as well.
    EXPECT_EQ(vStream_CreateUSB(kSerial, &second), vErrBusy);
    vStream_Destroy(&stream);
    ASSERT_EQ(vStream_CreateUSB(kSerial, &second), vErrNone) << "destroy released the claim";
    vStream_Destroy(&second);
}

TEST_F(UsbStreamTest, ADeviceThatDisappearsFailsReadsAndWritesAndCanBeOpenedAgain) {
    plugAndOpen();
    ASSERT_TRUE(bus.command("unplug 40F5849A"));
    uint8_t byte = 0;
    // Once the device is unplugged, reads and writes fail with vErrIO.
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrIO);
    EXPECT_EQ(write("x"), vErrIO);
    EXPECT_EQ(vStream_WaitReadable(stream, 30), vErrNone) << "the failure is for get to report";
    // Destroying a stream whose device is gone still succeeds. The device cannot be found again
    // until plug brings it back.
    EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
    EXPECT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNotFound);
    ASSERT_TRUE(bus.command("plug 40F5849A"));
    ASSERT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNone);
    ASSERT_EQ(write("ok"), vErrNone);
    EXPECT_EQ(streamReads(2), "ok");
}

TEST_F(UsbStreamTest, TheFamilyInterfaceIsFoundBehindAnotherAndWrongOnesAreRefused) {
    // Another interface comes before the family one, and the stream still finds and uses the
    // family interface.
    ASSERT_TRUE(bus.command("add 40F5849A first=08:06:50"));
    ASSERT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNone);
    ASSERT_EQ(write("hi"), vErrNone);
    EXPECT_EQ(streamReads(2), "hi");
    struct Case {
        const char *options;
        uint32_t serial;
    };
    // Each option set leaves no interface the stream accepts, and creation fails with
    // vErrInitialization. Each device has its own serial number, so the first device added never
    // matches.
    const Case refused[] = {
        {"class=FF:88:11", 0x1001}, {"class=08:06:50", 0x1002}, {"iso=1", 0x1003}};
    for (const Case &c : refused) {
        char serial[16];
        // %08X gives eight upper-case hex digits, the same form as the serial numbers in the other
        // add commands.
        std::snprintf(serial, sizeof serial, "%08X", c.serial);
        ASSERT_TRUE(bus.command(std::string("add ") + serial + " " + c.options));
        vStream *out = nullptr;
        EXPECT_EQ(vStream_CreateUSB(c.serial, &out), vErrInitialization) << c.options;
    }
}

// The link engine reads on one thread and writes on another; a read waiting for a packet must
// not hold up the writes.
TEST_F(UsbStreamTest, OneThreadReadsWhileAnotherWrites) {
    plugAndOpen();
    constexpr int kFrames = 40;
    // The writer sends 40 four-byte frames whose last byte is the frame's index, while this thread
    // reads the echoes.
    std::thread writer([this] {
        for (int i = 0; i < kFrames; ++i) {
            const uint8_t frame[4] = {0x06, 0x02, 0x00, static_cast<uint8_t>(i)};
            EXPECT_EQ(vStream_Write(stream, frame, sizeof frame), vErrNone);
        }
    });
    std::string got;
    // Allows 320 attempts for the 160 bytes, because a read may return without a byte while it
    // waits for a packet.
    for (int attempt = 0; attempt < 4 * kFrames * 2 && got.size() < 4 * kFrames; ++attempt) {
        uint8_t byte = 0;
        if (vStream_Read(stream, &byte, 1) == vErrNone) {
            got.push_back(static_cast<char>(byte));
        }
    }
    writer.join();
    ASSERT_EQ(got.size(), 4u * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        // The fourth byte of each echoed frame must equal its index, so the frames arrived whole
        // and in order despite the concurrent reads.
        EXPECT_EQ(static_cast<uint8_t>(got[4 * i + 3]), i);
    }
}

TEST(UsbStreamWithoutSimulator, AMachineWithoutFamilyDevicesFindsNone) {
    // With QM_USB_SIM unset, the stream looks at the machine's own bus, where the test expects no
    // matching device.
    unsetenv("QM_USB_SIM");
    vStream *out = nullptr;
    EXPECT_EQ(vStream_CreateUSB(kSerial, &out), vErrNotFound);
    EXPECT_EQ(out, nullptr);
}

TEST(UsbStreamWithoutSimulator, ASimulatorThatIsNotRunningHasNoDevices) {
    // Pointing QM_USB_SIM at a socket path that does not exist gives vErrNotFound rather than an
    // error of its own, and the variable is cleared again afterwards.
    setenv("QM_USB_SIM", "/nonexistent/usb.sock", 1);
    vStream *out = nullptr;
    EXPECT_EQ(vStream_CreateUSB(kSerial, &out), vErrNotFound);
    unsetenv("QM_USB_SIM");
}

} // namespace
