// Store-slot transfers of the Link class against the simulated device.
#include "classes/LinkTestSupport.h"

#include <quillmark/vCommands.h>

#include <algorithm>
#include <numeric>

namespace {

using Transport = SimDeviceProcess::Transport;

// Store 1, slot 2: the same slot the device commands "slot 1 2" below read and fill.
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;

// Each byte is seed + 7 * position, wrapping at 256; with seed 3, position 40 gives 283, stored as
// 27.
std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t at = 0; at < length; ++at) {
        bytes[at] = static_cast<uint8_t>(seed + at * 7);
    }
    return bytes;
}

// The frames the host sent of one slot sub-command, as hex text.
std::vector<std::string> slotFrames(SimDeviceProcess &device, uint8_t subCommand) {
    std::vector<std::string> found;
    for (const std::string &frame : device.frames()) {
        // A frame is kept only when it has at least 4 bytes (8 hex characters), starts with 08,
        // has 04 as its third byte and the sub-command as its fourth.
        if (frame.size() >= 8 && frame.substr(0, 2) == "08" && frame.substr(4, 2) == "04" &&
            frame.substr(6, 2) == hexText({subCommand})) {
            found.push_back(frame);
        }
    }
    return found;
}

std::string slotContents(SimDeviceProcess &device) {
    const std::string answer = device.command("slot 1 2");
    // Strips the 5-character "slot " prefix of the device's reply; a reply of 5 characters or
    // fewer means an empty slot.
    return answer.size() > 5 ? answer.substr(5) : "";
}

class SlotOverTransport : public ConnectedLinkTest,
                          public ::testing::WithParamInterface<Transport> {
  protected:
    // GetParam hands the transport to the base constructor, so each instantiation connects its
    // Link over tcp, pty or usb.
    SlotOverTransport() : ConnectedLinkTest(GetParam()) {}
};

TEST_P(SlotOverTransport, WhatIsLoadedUnloadsTheSame) {
    const std::vector<uint8_t> data = pattern(60, 3);
    ASSERT_EQ(link.loadStoreSlot(kDeviceAddress, kStore, kSlot, data.data(), 60), vErrNone);
    EXPECT_EQ(slotContents(device), hexText(data));
    uint16_t size = 0;
    EXPECT_EQ(link.storeSlotSize(kDeviceAddress, kStore, kSlot, &size), vErrNone);
    EXPECT_EQ(size, 60);
    // Filled with 0xEE so that back[60] staying 0xEE proves the unload wrote nothing past the 60
    // bytes it counted.
    std::vector<uint8_t> back(100, 0xEE);
    uint32_t count = 0;
    ASSERT_EQ(link.unloadStoreSlot(kDeviceAddress, kStore, kSlot, back.data(), 100, &count),
              vErrNone);
    EXPECT_EQ(count, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[60], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Transports, SlotOverTransport,
                         ::testing::Values(Transport::tcp, Transport::pty, Transport::usb),
                         transportName);

class StoreSlotTest : public ConnectedLinkTest {};

TEST_F(StoreSlotTest, LoadingSendsChunksOf25BytesThenCloses) {
    // Issued first so that the frames counted below are this load's own.
    device.command("clear");
    const std::vector<uint8_t> data = pattern(60, 9);
    ASSERT_EQ(link.loadStoreSlot(kDeviceAddress, kStore, kSlot, data.data(), 60), vErrNone);
    std::vector<size_t> chunks;
    for (const std::string &frame : slotFrames(device, 7)) {
        // Address, size, 4, 7, handle: the rest are the chunk's bytes.
        chunks.push_back(frame.size() / 2 - 5);
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{25, 25, 10}));
    // Exactly one sub-command 8 frame, the one the error cases below count as a close, and one
    // sub-command 4 frame.
    EXPECT_EQ(slotFrames(device, 8).size(), 1u);
    EXPECT_EQ(slotFrames(device, 4).size(), 1u);
}

TEST_F(StoreSlotTest, LoadingNothingEmptiesTheSlot) {
    device.command("slot 1 2 0102");
    // A null pointer is accepted when the length is 0.
    ASSERT_EQ(link.loadStoreSlot(kDeviceAddress, kStore, kSlot, nullptr, 0), vErrNone);
    EXPECT_EQ(slotContents(device), "");
}

TEST_F(StoreSlotTest, CapacityAndSizeAreSixteenBitNumbers) {
    // Both numbers exceed one byte, so a value cut to 8 bits would fail the checks: 1000 would
    // read as 232 and 256 as 0.
    device.command("slotcapacity 1 2 1000");
    device.command("slot 1 2 " + hexText(pattern(256, 0)));
    uint16_t capacity = 0;
    uint16_t size = 0;
    EXPECT_EQ(link.storeSlotCapacity(kDeviceAddress, kStore, kSlot, &capacity), vErrNone);
    EXPECT_EQ(capacity, 1000);
    EXPECT_EQ(link.storeSlotSize(kDeviceAddress, kStore, kSlot, &size), vErrNone);
    EXPECT_EQ(size, 256);
    // A store the device does not have.
    EXPECT_EQ(link.storeSlotSize(kDeviceAddress, 9, kSlot, &size), vErrRange);
    // A null output pointer is refused with vErrParam.
    EXPECT_EQ(link.storeSlotCapacity(kDeviceAddress, kStore, kSlot, nullptr), vErrParam);
}

TEST_F(StoreSlotTest, ASizeReplyOfAnotherLengthIsUnknown) {
    device.command("slotmute 2");
    ASSERT_EQ(device.command("send 0807040201020100FF"), "ok");
    uint16_t size = 0;
    EXPECT_EQ(link.storeSlotSize(kDeviceAddress, kStore, kSlot, &size), vErrUnknown);
}

// A buffer shorter than the slot is reported ahead of whatever the reading or the close met.
TEST_F(StoreSlotTest, UnloadingIntoASmallBufferReadsWhatFitsAndSaysOverrun) {
    // With no fault the 64 bytes that fit are copied; a fault at sub-command 6 leaves count 0 and
    // one at 8 leaves 64, and every case still returns vErrOverrun and sends one close.
    struct Case {
        const char *fault;
        uint32_t count;
    } cases[] = {
        {nullptr, 64},
        {"slotfail 6 8", 0},
        {"slotfail 8 6", 64},
    };
    const std::vector<uint8_t> data = pattern(100, 1);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.fault != nullptr ? test.fault : "no fault");
        device.command("slot 1 2 " + hexText(data));
        device.command("clear");
        if (test.fault != nullptr) {
            ASSERT_EQ(device.command(test.fault), "ok");
        }
        std::vector<uint8_t> buffer(64);
        // Starts at 99 so each expected count proves the call wrote it.
        uint32_t count = 99;
        EXPECT_EQ(link.unloadStoreSlot(kDeviceAddress, kStore, kSlot, buffer.data(), 64, &count),
                  vErrOverrun);
        EXPECT_EQ(count, test.count);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + count, data.begin()));
        EXPECT_EQ(slotFrames(device, 8).size(), 1u);
    }
}

TEST_F(StoreSlotTest, AnEmptySlotUnloadsWithoutAnyRead) {
    uint8_t buffer[8];
    // Slot 5 holds nothing, so count goes from 7 to 0 and vErrNone comes back with no read.
    uint32_t count = 7;
    EXPECT_EQ(link.unloadStoreSlot(kDeviceAddress, kStore, 5, buffer, sizeof buffer, &count),
              vErrNone);
    EXPECT_EQ(count, 0u);
}

// Device errors at each step, and what the transfer leaves behind.
TEST_F(StoreSlotTest, DeviceErrorsEndTheTransferAndAnOpenedSlotIsStillClosed) {
    // closes is how many sub-command 8 frames the transfer sent; keepsContents says whether the
    // slot must still hold the original bytes afterwards.
    struct Case {
        const char *fault;
        bool load;
        vErr expected;
        size_t closes;
        // The device refused the data, so the slot keeps what it held.
        bool keepsContents;
    } cases[] = {
        // clang-format off
        {"slotfail 4 12", true,  vErrMedia,              0, true},
        {"slotfail 7 14", true,  static_cast<vErr>(14),  1, true},
        {"slotbadsum",    true,  vErrIO,                 1, false},
        {"slotfail 8 9",  true,  static_cast<vErr>(9),   1, false},
        {"slotfail 2 5",  false, vErrBusy,               0, true},
        {"slotfail 3 12", false, vErrMedia,              0, true},
        {"slotfail 6 8",  false, vErrWrite,              1, true},
        {"slotfail 8 6",  false, vErrIO,                 1, true},
        // clang-format on
    };
    // The original 40 bytes are restored before each case, and clear precedes the fault so the
    // close count is this transfer's alone.
    const std::vector<uint8_t> original = pattern(40, 0x30);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.fault);
        device.command("slot 1 2 " + hexText(original));
        device.command("clear");
        ASSERT_EQ(device.command(test.fault), "ok");
        std::vector<uint8_t> buffer(64);
        uint32_t count = 0;
        const vErr result =
            test.load
                ? link.loadStoreSlot(kDeviceAddress, kStore, kSlot, buffer.data(), 30)
                : link.unloadStoreSlot(kDeviceAddress, kStore, kSlot, buffer.data(), 64, &count);
        // For "slotfail 7 14" and "slotfail 8 9" on load the expected result is the fault's own
        // number cast to vErr.
        EXPECT_EQ(result, test.expected);
        EXPECT_EQ(slotFrames(device, 8).size(), test.closes);
        if (test.keepsContents) {
            EXPECT_EQ(slotContents(device), hexText(original));
        }
    }
}

TEST_F(StoreSlotTest, AReadReplyWithoutBytesEndsTheReading) {
    // The device claims 100 bytes but holds 40: its third read reply is [4, 6, handle].
    const std::vector<uint8_t> data = pattern(40, 2);
    device.command("slot 1 2 " + hexText(data));
    device.command("slotmute 2");
    ASSERT_EQ(device.command("send 08060402010200 64"), "ok");
    // 200 bytes is above the 100 the device claims, so no overrun; the reply without bytes ends
    // the reading with vErrNone and count holds only the 40 bytes that came.
    std::vector<uint8_t> buffer(200);
    uint32_t count = 0;
    EXPECT_EQ(link.unloadStoreSlot(kDeviceAddress, kStore, kSlot, buffer.data(), 200, &count),
              vErrNone);
    EXPECT_EQ(count, 40u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
}

TEST_F(StoreSlotTest, AWriteThatOverflowsTheSlotIsRefusedByTheDevice) {
    device.command("slotcapacity 1 2 30");
    const std::vector<uint8_t> data = pattern(60, 0);
    // The Link sends the load as asked; the refusal comes from the device, whose slot holds 30
    // bytes, as vErrSize.
    EXPECT_EQ(link.loadStoreSlot(kDeviceAddress, kStore, kSlot, data.data(), 60), vErrSize);
}

TEST_F(StoreSlotTest, AnUnansweredRequestTimesOut) {
    // The device stops answering, so the capacity request runs out its wait and returns
    // vErrTimeout.
    device.command("slotmute 1");
    uint16_t capacity = 0;
    EXPECT_EQ(link.storeSlotCapacity(kDeviceAddress, kStore, kSlot, &capacity), vErrTimeout);
}

} // namespace
