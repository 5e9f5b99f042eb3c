// The broker's byte-sequence pools and the rules by which its tasks tell packets apart.
#include "broker/vServerPools.h"
#include "broker/vServerProtocol.h"

#include <quillmark/vCommands.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Outcome = ByteSequencePools::Outcome;

// One packet of a byte sequence to module 8: [command 3, option, index, value bytes, sequence].
vPacket sequencePacket(uint8_t valueBytes, uint8_t sequenceByte) {
    // Value-initialized, so the value bytes between the header and the sequence byte are zero. For
    // 2 value bytes, dataSize is 2 + 4 = 6 (three header bytes and the sequence byte) and
    // byteCount is 6 + 2 = 8, the length of the frame the pools hand back.
    vPacket packet{};
    packet.check = V_PACKET_CHECK;
    packet.address = 8;
    packet.dataSize = static_cast<uint8_t>(valueBytes + 4);
    packet.data[0] = cmdSYSTEM;
    packet.data[1] = 0xA0;
    packet.data[2] = 0x20;
    packet.data[packet.dataSize - 1] = sequenceByte;
    packet.byteCount = static_cast<uint8_t>(packet.dataSize + 2);
    return packet;
}

// 24 + 24 + 2 value bytes make the fifty: two full packets of 28 data bytes marked 0x80 and 0x81,
// then a short one marked 0x02 that completes the pool and releases all three frames in the order
// they were offered.
TEST(ByteSequencePools, AFiftyByteSequenceComesOutWholeAndInOrder) {
    ByteSequencePools pools;
    std::vector<PacketFrame> frames;
    EXPECT_EQ(pools.offer("a", sequencePacket(24, 0x80), &frames), Outcome::held);
    // Another client's single request is not held up by the pool.
    EXPECT_EQ(pools.offer("b", sequencePacket(1, 0x00), &frames), Outcome::notPooled);
    EXPECT_EQ(pools.offer("a", sequencePacket(24, 0x81), &frames), Outcome::held);
    EXPECT_EQ(pools.offer("a", sequencePacket(2, 0x02), &frames), Outcome::complete);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].back(), 0x80);
    EXPECT_EQ(frames[1].back(), 0x81);
    EXPECT_EQ(frames[2].back(), 0x02);
    EXPECT_EQ(frames[2].size(), 2u + 6u);
    EXPECT_EQ(pools.size(), 0u);
}

// 23 value bytes give 27 data bytes, one under the 28 a pool's first packet needs, and a lone 0x81
// is passed on; once a pool is open, 0x82 where 0x81 should follow is dropped and the pool stays.
TEST(ByteSequencePools, OnlyAFullFirstPacketStartsAPoolAndOutOfOrderPacketsAreDropped) {
    ByteSequencePools pools;
    std::vector<PacketFrame> frames;
    // Full but one byte short of a pool's first packet, and the second packet without a first.
    EXPECT_EQ(pools.offer("a", sequencePacket(23, 0x80), &frames), Outcome::notPooled);
    EXPECT_EQ(pools.offer("a", sequencePacket(24, 0x81), &frames), Outcome::notPooled);
    EXPECT_EQ(pools.offer("a", sequencePacket(24, 0x80), &frames), Outcome::held);
    EXPECT_EQ(pools.offer("a", sequencePacket(24, 0x82), &frames), Outcome::dropped);
    EXPECT_EQ(pools.size(), 1u);
}

// Pools age by offers, not by time: the pool survives kPoolTimeToLive offers from another client
// and is gone after one more.
TEST(ByteSequencePools, AnAbandonedPoolAgesOutAfterItsTimeToLive) {
    ByteSequencePools pools;
    std::vector<PacketFrame> frames;
    ASSERT_EQ(pools.offer("gone", sequencePacket(24, 0x80), &frames), Outcome::held);
    for (int i = 0; i < kPoolTimeToLive; ++i) {
        pools.offer("other", sequencePacket(1, 0x00), &frames);
    }
    EXPECT_EQ(pools.size(), 1u);
    pools.offer("other", sequencePacket(1, 0x00), &frames);
    EXPECT_EQ(pools.size(), 0u);
}

// A frame is address, data size, then the data, and its length must be the size plus 2: {8, 2,
// 0x17, 1} is 4 bytes, while a size of 3 would need 5. Thirty-one bytes that say 29 have the right
// length yet are refused, and one byte cannot hold a size.
TEST(ServerFrames, OnlyWellFormedPacketFramesMakePackets) {
    const uint8_t good[] = {8, 2, 0x17, 1};
    vPacket *packet = packetFromFrame(good, sizeof good);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->address, 8);
    EXPECT_EQ(packet->dataSize, 2);
    vPacket_Destroy(&packet);
    const uint8_t wrongLength[] = {8, 3, 0x17, 1};
    EXPECT_EQ(packetFromFrame(wrongLength, sizeof wrongLength), nullptr);
    std::vector<uint8_t> tooLong(31, 0);
    tooLong[1] = 29;
    EXPECT_EQ(packetFromFrame(tooLong.data(), tooLong.size()), nullptr);
    EXPECT_EQ(packetFromFrame(good, 1), nullptr);
}

// Here a cmdSYSTEM packet whose sequence byte is 0x80 or 0x81 expects no reply, full or 27 bytes
// long, while 0x02 and 0x05 do even when full; a force-route frame never does, and the same full
// 0x80 packet under cmdUPGRADE does.
TEST(ServerFrames, EveryPacketExpectsAReplyButForceRoutesAndTheMiddleOfASequence) {
    struct Case {
        const char *what;
        vPacket packet;
        bool expected;
    };
    vPacket forceRoute = sequencePacket(0, 0);
    forceRoute.address = cmdFORCEROUTE;
    vPacket nonUeiFull = sequencePacket(24, 0x80);
    nonUeiFull.data[0] = cmdUPGRADE;
    const Case cases[] = {
        {"first of a sequence", sequencePacket(24, 0x80), false},
        {"27 bytes that go on", sequencePacket(23, 0x81), false},
        {"last of a sequence", sequencePacket(2, 0x02), true},
        {"full but the last", sequencePacket(24, 0x05), true},
        {"a force-route frame", forceRoute, false},
        {"a full non-UEI packet", nonUeiFull, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(expectsReply(test.packet), test.expected);
    }
}

} // namespace
