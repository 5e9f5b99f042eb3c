/*
 * Tests a byte ring of kind-tagged records and the per-link packet log built on it. The ring tests
 * write records with put and read them back with drain. They check which records are dropped when
 * space runs out, that order survives the wrap, and that a refused put or get changes nothing. The
 * link tests start a link on a scripted stream, size and enable its log, and read records through
 * readRecords. They expect a marker, the received heartbeat and the sent answer in that order, and
 * nothing once the log is disabled.
 */
#include "support/ScriptedStream.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vLinkPacketLog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One record as read back: its kind and its data bytes; the defaulted == lets whole lists of
// records be compared.
struct Record {
    uint8_t kind;
    Bytes bytes;
    bool operator==(const Record &) const = default;
};

// Takes every record out of the ring, oldest first.
std::vector<Record> drain(vPacketLog *log) {
    std::vector<Record> records;
    for (;;) {
        uint8_t kind = 0;
        uint8_t buffer[255];
        // length goes in as the buffer's size and comes back as the record's length.
        uint32_t length = sizeof buffer;
        // Any result other than vErrNone, such as vErrNotFound on an empty ring, ends the drain
        // with the records gathered so far.
        if (vPacketLog_Get(log, &kind, &length, buffer) != vErrNone) {
            return records;
        }
        records.push_back({kind, Bytes(buffer, buffer + length)});
    }
}

vErr put(vPacketLog *log, const Record &record) {
    return vPacketLog_Put(log, record.kind, static_cast<uint32_t>(record.bytes.size()),
                          record.bytes.data());
}

TEST(PacketLogRing, DropsTheOldestRecordsToMakeRoom) {
    vPacketLog *log = vPacketLog_Create(16);
    ASSERT_NE(log, nullptr);
    // Each record takes its length plus two bytes and one byte stays free, so 15 of the 16 bytes
    // are usable: first (6) and second (8) fill 14, third (6) forces the oldest out, leaving 8 + 6
    // = 14.
    const Record first{1, {1, 2, 3, 4}};
    const Record second{2, {5, 6, 7, 8, 9, 10}};
    const Record third{1, {11, 12, 13, 14}};
    ASSERT_EQ(put(log, first), vErrNone);
    ASSERT_EQ(put(log, second), vErrNone);
    ASSERT_EQ(put(log, third), vErrNone);
    EXPECT_EQ(drain(log), (std::vector<Record>{second, third}));
    vPacketLog_Destroy(&log);
    EXPECT_EQ(log, nullptr);
}

TEST(PacketLogRing, KeepsOrderAcrossTheWrap) {
    vPacketLog *log = vPacketLog_Create(20);
    std::vector<Record> last;
    for (uint8_t round = 0; round < 12; ++round) {
        // Records carry 0 to 4 bytes (round % 5) and at most three sit in the ring between drains;
        // the fullest group, rounds 3 to 5 with 3, 4 and 0 bytes, uses 13 of 19 usable bytes, so
        // nothing drops while 45 bytes in all wrap the 20-byte ring.
        Record record{3, Bytes(round % 5, round)};
        ASSERT_EQ(put(log, record), vErrNone);
        last.push_back(record);
        if (round % 3 == 2) {
            EXPECT_EQ(drain(log), last);
            last.clear();
        }
    }
    vPacketLog_Destroy(&log);
}

TEST(PacketLogRing, RefusalsLeaveTheRingAsItWas) {
    vPacketLog *log = vPacketLog_Create(16);
    const Record kept{2, {1, 2, 3}};
    ASSERT_EQ(put(log, kept), vErrNone);
    // A record needs its length plus two bytes, and one byte of the ring always stays free.
    EXPECT_EQ(vPacketLog_Put(log, 1, 14, Bytes(14).data()), vErrOverrun);
    // A length of 300 and a null data pointer are both refused as parameter errors.
    EXPECT_EQ(vPacketLog_Put(log, 1, 300, Bytes(300).data()), vErrParam);
    EXPECT_EQ(vPacketLog_Put(log, 1, 2, nullptr), vErrParam);
    uint8_t kind = 0;
    uint8_t small[2];
    uint32_t length = sizeof small;
    // A 2-byte buffer is too small for the 3-byte record: the get reports vErrOverrun, sets length
    // to the size needed and leaves the record for the drain below.
    EXPECT_EQ(vPacketLog_Get(log, &kind, &length, small), vErrOverrun);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(drain(log), (std::vector<Record>{kept}));
    length = sizeof small;
    EXPECT_EQ(vPacketLog_Get(log, &kind, &length, small), vErrNotFound);
    // The largest record that fits an empty ring of 16 bytes has 13 data bytes.
    EXPECT_EQ(vPacketLog_Put(log, 1, 13, Bytes(13, 9).data()), vErrNone);
    vPacketLog_Destroy(&log);
    // A size of 0 gives no ring, and destroying through the pointer the last destroy set to null
    // is refused.
    EXPECT_EQ(vPacketLog_Create(0), nullptr);
    EXPECT_EQ(vPacketLog_Destroy(&log), vErrParam);
}

class LinkPacketLogTest : public ::testing::Test {
  protected:
    // The link is created but not checked here; each test sizes or enables its log itself.
    void SetUp() override { id = vLink_Create(device.stream()); }
    void TearDown() override { vLink_Destroy(&id); }

    // Takes records out of the link's log until `count` have come or timeoutMs passed. The route
    // frame that starting the link sends may or may not be logged, so it is left out.
    std::vector<Record> readRecords(size_t count, int timeoutMs = 2000) {
        std::vector<Record> records;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
            uint8_t kind = 0;
            uint8_t buffer[64];
            uint32_t length = sizeof buffer;
            // A failed read, whether the log is empty or absent, waits 2 ms and tries again until
            // the deadline.
            if (vLink_PacketDebug_Read(id, &kind, &length, buffer) != vErrNone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else if (buffer[0] != cmdFORCEROUTE || kind == kPacketLogMarker) {
                records.push_back({kind, Bytes(buffer, buffer + length)});
            }
        }
        return records;
    }

    ScriptedStream device;
    int32_t id = 0;
};

TEST_F(LinkPacketLogTest, SizeIsFixedOnceTheLogExists) {
    // Too large a size is refused while a negative one is accepted; once Enable has made the log,
    // any change of size, even to 0, gives vErrBusy.
    EXPECT_EQ(vLink_PacketDebug_SetLogSize(id, V_PACKET_LOG_MAX_SIZE + 1), vErrParam);
    EXPECT_EQ(vLink_PacketDebug_SetLogSize(id, -5), vErrNone);
    EXPECT_EQ(vLink_PacketDebug_SetLogSize(id, 1024), vErrNone);
    ASSERT_EQ(vLink_PacketDebug_Enable(id), vErrNone);
    EXPECT_EQ(vLink_PacketDebug_SetLogSize(id, 2048), vErrBusy);
    EXPECT_EQ(vLink_PacketDebug_SetLogSize(id, 0), vErrBusy);
}

TEST_F(LinkPacketLogTest, WithoutALogEveryUseIsNotReady) {
    uint8_t kind = 0;
    uint8_t buffer[8];
    uint32_t length = sizeof buffer;
    // Before Enable there is no log, so Disable, Read and Write all give vErrNotReady; an unknown
    // id gives a parameter error instead.
    EXPECT_EQ(vLink_PacketDebug_Disable(id), vErrNotReady);
    EXPECT_EQ(vLink_PacketDebug_Read(id, &kind, &length, buffer), vErrNotReady);
    EXPECT_EQ(vLink_PacketDebug_Write(id, kPacketLogMarker, 1, buffer), vErrNotReady);
    EXPECT_EQ(vLink_PacketDebug_Enable(0x7FFFFFF0), vErrParam);
}

TEST_F(LinkPacketLogTest, RecordsFramesBothWaysWhileEnabled) {
    ASSERT_EQ(vLink_PacketDebug_Enable(id), vErrNone);
    // sizeof counts the terminating zero, so the marker record holds 6 bytes.
    const uint8_t marker[] = "START";
    ASSERT_EQ(vLink_PacketDebug_Write(id, kPacketLogMarker, sizeof marker, marker), vErrNone);
    device.feed({0x06, 2, cmdHB, kHeartbeatUp});
    // The log holds the marker first, then the heartbeat as it arrived, then the answer the link
    // sent.
    EXPECT_EQ(readRecords(3), (std::vector<Record>{{kPacketLogMarker, Bytes(marker, marker + 6)},
                                                   {kPacketLogReceived, {0x06, 2, cmdHB, 0}},
                                                   {kPacketLogSent, {0x06, 2, cmdHB, 2}}}));
    ASSERT_EQ(vLink_PacketDebug_Disable(id), vErrNone);
    device.feed({0x06, 2, cmdHB, kHeartbeatUp});
    // A second answer shows the link still handles heartbeats with the log disabled.
    ASSERT_TRUE(device.awaitWrites({0x06, 2, cmdHB, 2}, 2, 2000));
    // Nothing can be awaited here: the frames must simply not be recorded.
    EXPECT_TRUE(readRecords(1, 100).empty());
}

} // namespace
