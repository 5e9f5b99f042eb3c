// Streaming on the Link class against the simulated device: the stream table, callbacks on the
// stream worker, and the ring between them under load.
#include "classes/LinkTestSupport.h"
#include "support/Polling.h"

#include <quillmark/vCommands.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Veltrona::Quillmark::Link;

constexpr uint8_t kCommand = 0x12;
constexpr uint8_t kOption = 3;
constexpr uint8_t kIndex = 1;
constexpr uint32_t kTimestampMix = 0x9E3779B1;

// A u32 sample frame from the device, as the device's "send" command takes it.
std::string sampleFrame(uint8_t command, uint8_t option, uint8_t index, uint32_t value) {
    std::vector<uint8_t> frame = {kDeviceAddress,
                                  17,
                                  command,
                                  option,
                                  uint8_t(index | 0x40),
                                  3,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  uint8_t(value >> 24),
                                  uint8_t(value >> 16),
                                  uint8_t(value >> 8),
                                  uint8_t(value),
                                  0};
    return hexText(frame);
}

// A stream packet the device sends unasked, then a plain packet that marks its arrival.
std::string sampleThenMarker(uint8_t command, uint32_t value) {
    return "send " + sampleFrame(command, kOption, kIndex, value) + " 08020101";
}

// Takes the oldest incoming packet; its first data byte, or -1 when none came.
int firstQueuedCommand(Link &link) {
    uint8_t buffer[V_PACKET_MAX_DATA];
    uint32_t length = 0;
    return link.receivePacket(kDeviceAddress, nullptr, &length, buffer) == vErrNone ? buffer[0]
                                                                                    : -1;
}

// Counts the packets a callback was given.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> lastValue{0};
};

uint8_t count(const vPacket *packet, void *ref) {
    auto &counter = *static_cast<Counter *>(ref);
    uint32_t value = 0;
    Link::getStreamSample(packet, nullptr, &value, nullptr);
    counter.lastValue = value;
    ++counter.calls;
    return 0;
}

// Streams are left registered at the end of most tests: the Link must end them cleanly.
class LinkStreamingTest : public ConnectedLinkTest {};

TEST_F(LinkStreamingTest, ModulesThatCannotStreamAreRefused) {
    EXPECT_EQ(link.enableStream(0xFF, kCommand, kOption, kIndex, true), vErrParam);
    EXPECT_EQ(link.enableStream(0x07, kCommand, kOption, kIndex, true), vErrParam);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

TEST_F(LinkStreamingTest, AWildcardRegistrationReachesTheCallbackAndAddsAConcreteEntry) {
    Counter counter;
    ASSERT_EQ(
        link.registerStreamCallback(kDeviceAddress, kCommand, 0xFF, kIndex, true, count, &counter),
        vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 77)), "ok");
    ASSERT_TRUE(pollUntil([&] { return counter.calls == 1; }, 3000));
    EXPECT_EQ(counter.lastValue, 77u);
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value), vErrNone);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value),
              vErrStreamStale);
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, 4, kIndex, 0, &value), vErrNotFound);
    const std::vector<uint64_t> keys =
        link.filterActiveStreamKeys(kDeviceAddress, kCommand, 0xFF, 0xFF, 0xFF, true);
    EXPECT_EQ(keys, (std::vector<uint64_t>{
                        Link::createStreamKey(kDeviceAddress, kCommand, kOption, kIndex, 0),
                        Link::createStreamKey(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF)}));
}

TEST_F(LinkStreamingTest, EveryMatchingEntryGetsThePacketOnce) {
    Counter exact;
    Counter anyOption;
    Counter anyCommand;
    ASSERT_EQ(
        link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true, count, &exact),
        vErrNone);
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, 0xFF, kIndex, true, count,
                                          &anyOption),
              vErrNone);
    ASSERT_EQ(
        link.registerStreamCallback(kDeviceAddress, 0xFF, 0xFF, 0xFF, true, count, &anyCommand),
        vErrNone);
    ASSERT_EQ(device.command(sampleThenMarker(kCommand, 5)), "ok");
    ASSERT_EQ(firstQueuedCommand(link), 0x01);
    ASSERT_TRUE(pollUntil([&] { return anyCommand.calls == 1; }, 3000));
    EXPECT_EQ(exact.calls, 1);
    EXPECT_EQ(anyOption.calls, 1);
}

TEST_F(LinkStreamingTest, StreamPacketsAreConsumedOnlyWhileTheTableHasEntries) {
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, true), vErrNone);
    // A stream no entry matches is consumed all the same.
    ASSERT_EQ(device.command(sampleThenMarker(0x13, 1)), "ok");
    EXPECT_EQ(firstQueuedCommand(link), 0x01);
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, false), vErrNone);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    ASSERT_EQ(device.command(sampleThenMarker(0x13, 2)), "ok");
    EXPECT_EQ(firstQueuedCommand(link), 0x13);
}

TEST_F(LinkStreamingTest, ARefusalByTheDeviceLeavesNoEntry) {
    ASSERT_EQ(device.command("streamfail 3"), "ok");
    EXPECT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, true), vErrNotFound);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    ASSERT_EQ(device.command(sampleThenMarker(kCommand, 2)), "ok");
    EXPECT_EQ(firstQueuedCommand(link), kCommand);
}

TEST_F(LinkStreamingTest, TheDeviceSaysWhetherItStreams) {
    uint8_t enabled = 9;
    EXPECT_EQ(link.isLinkStreaming(kDeviceAddress, &enabled), vErrNone);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, true), vErrNone);
    EXPECT_EQ(link.isLinkStreaming(kDeviceAddress, &enabled), vErrNone);
    EXPECT_EQ(enabled, 1);
}

TEST_F(LinkStreamingTest, StatusListsConcreteStreamsUpToTheCapacity) {
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, 0xFF, kIndex, true), vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, 3, kIndex, 30) + " " +
                             sampleFrame(kCommand, 4, kIndex, 40) + " 08020101"),
              "ok");
    ASSERT_EQ(firstQueuedCommand(link), 0x01);
    StreamStatusEntry rows[4] = {};
    uint32_t rowCount = 0;
    EXPECT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, rows, 1, &rowCount),
        vErrSize);
    EXPECT_EQ(rowCount, 1u);
    ASSERT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, rows, 4, &rowCount),
        vErrNone);
    ASSERT_EQ(rowCount, 2u);
    EXPECT_EQ(rows[0].key, Link::createStreamKey(kDeviceAddress, kCommand, 3, kIndex, 0));
    EXPECT_EQ(rows[0].value, 30u);
    EXPECT_EQ(rows[1].key, Link::createStreamKey(kDeviceAddress, kCommand, 4, kIndex, 0));
    EXPECT_EQ(rows[1].value, 40u);
    EXPECT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, nullptr, 4, &rowCount),
        vErrParam);
    EXPECT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, rows, 0, &rowCount),
        vErrParam);
}

// A callback may use the Link, even to end its own stream.
struct SelfEnding {
    Link *link = nullptr;
    std::atomic<int> calls{0};
    std::atomic<vErr> valueRead{vErrUnknown};
    std::atomic<vErr> ended{vErrUnknown};
};

uint8_t readThenEnd(const vPacket *, void *ref) {
    auto &self = *static_cast<SelfEnding *>(ref);
    uint32_t value = 0;
    self.valueRead =
        self.link->getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value);
    self.ended = self.link->enableStream(kDeviceAddress, kCommand, 0xFF, kIndex, false);
    ++self.calls;
    return 0;
}

TEST_F(LinkStreamingTest, ACallbackMayEndItsOwnStream) {
    SelfEnding self;
    self.link = &link;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, 0xFF, kIndex, true, readThenEnd,
                                          &self),
              vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 8)), "ok");
    ASSERT_TRUE(pollUntil([&] { return self.calls == 1; }, 3000));
    EXPECT_EQ(self.ended, vErrNone);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    // The stream can be taken up again, with a new worker.
    Counter counter;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true, count,
                                          &counter),
              vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 9)), "ok");
    EXPECT_TRUE(pollUntil([&] { return counter.calls == 1; }, 3000));
    EXPECT_EQ(self.calls, 1);
}

// Holds the stream worker in its first callback until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
};

uint8_t waitAtGate(const vPacket *, void *ref) {
    auto &gate = *static_cast<Gate *>(ref);
    gate.entered = true;
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.open; });
    ++gate.calls;
    return 0;
}

long streamSent(SimDeviceProcess &device) {
    const std::string answer = device.command("stream stats");
    const size_t at = answer.find("sent=");
    return at == std::string::npos ? -1 : std::stol(answer.substr(at + 5));
}

TEST_F(LinkStreamingTest, ABlockedCallbackLetsAtMost499DeliveriesWaitWhileValuesFollowEverySample) {
    Gate gate;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                          waitAtGate, &gate),
              vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 5000)), "ok");
    ASSERT_TRUE(pollUntil([&] { return gate.entered.load(); }, 3000));
    ASSERT_EQ(device.command("stream start 0 1000"), "ok");
    ASSERT_TRUE(pollUntil([&] { return link.getDroppedStreamDeliveries() == 501; }, 10000));
    EXPECT_EQ(streamSent(device), 1000);
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value), vErrNone);
    EXPECT_EQ(value, 999u);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    ASSERT_TRUE(pollUntil([&] { return gate.calls == 500; }, 5000));
    EXPECT_EQ(link.getDroppedStreamDeliveries(), 501u);
}

// Checks every sample of the device's stream: whole, in order, none twice.
struct SampleChecker {
    std::atomic<long> delivered{0};
    std::atomic<long> corrupt{0};
    std::atomic<long> outOfOrder{0};
    long last = -1;
};

uint8_t checkSample(const vPacket *packet, void *ref) {
    auto &checker = *static_cast<SampleChecker *>(ref);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint32_t upper = 0;
    uint32_t lower = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, nullptr) != vErrNone) {
        ++checker.corrupt;
        return 0;
    }
    Link::getTimestampParts(timestamp, &upper, &lower);
    if (upper != value || lower != static_cast<uint32_t>(value * kTimestampMix)) {
        ++checker.corrupt;
    }
    if (static_cast<long>(value) <= checker.last) {
        ++checker.outOfOrder;
    }
    checker.last = value;
    ++checker.delivered;
    // Slower than the device: the ring fills and deliveries are dropped.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return 0;
}

TEST_F(LinkStreamingTest, AFastStreamAndASlowCallbackLoseDeliveriesButNeverCorruptThem) {
    constexpr long kSamples = 20000;
    SampleChecker checker;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                          checkSample, &checker),
              vErrNone);
    ASSERT_EQ(device.command("stream start 0 " + std::to_string(kSamples)), "ok");
    ASSERT_TRUE(pollUntil(
        [&] {
            return checker.delivered + static_cast<long>(link.getDroppedStreamDeliveries()) ==
                   kSamples;
        },
        30000, 20));
    EXPECT_EQ(checker.corrupt, 0);
    EXPECT_EQ(checker.outOfOrder, 0);
    EXPECT_GT(checker.delivered, 0);
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value), vErrNone);
    EXPECT_EQ(value, static_cast<uint32_t>(kSamples - 1));
}

TEST_F(LinkStreamingTest, ALinkEndsCleanlyWhileItsStreamRuns) {
    SampleChecker checker;
    {
        Link streaming(specFor(transport, device), "Streaming");
        ASSERT_EQ(streaming.setConfig(privateConfig()), vErrNone);
        link.disconnect();
        ASSERT_EQ(streaming.connect(), vErrNone);
        ASSERT_EQ(streaming.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                                   checkSample, &checker),
                  vErrNone);
        ASSERT_EQ(device.command("stream start 0 0"), "ok");
        ASSERT_TRUE(pollUntil([&] { return checker.delivered > 100; }, 10000));
    }
    device.command("stream stop");
    EXPECT_EQ(checker.corrupt, 0);
}

// The stream helpers on Link answer as the flat functions they stand for.
TEST(LinkStreamHelpers, KeysAndSamplesReadAsTheFlatFunctionsSay) {
    const uint64_t key = Link::createStreamKey(0x06, 0x12, 0x03, 0x01, 0xFF);
    EXPECT_EQ(key, 0xFF06120301ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 0xFF);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_MODULE), 0x06);
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<STREAM_KEY>(7)), 0);
    // Kind 1 closed by a zero, one byte too long for a u8 sample: a stream packet, no sample.
    const uint8_t longU8[15] = {0x12, 3, 0x41, 1};
    vPacket *packet = vPacket_CreateWithData(kDeviceAddress, sizeof longU8, longU8);
    STREAM_PACKET kind = STREAM_PACKET_INVALID;
    EXPECT_TRUE(Link::isStreamPacket(packet));
    EXPECT_TRUE(Link::getStreamPacketType(packet, &kind));
    EXPECT_EQ(kind, STREAM_PACKET_U8);
    EXPECT_FALSE(Link::isStreamSample(packet));
    EXPECT_EQ(Link::getStreamSample(packet, nullptr, nullptr, nullptr), vErrPacket);
    vPacket_Destroy(&packet);
    const uint8_t subindexSample[18] = {0x12, 3, 0x41, 7, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5};
    packet = vPacket_CreateWithData(kDeviceAddress, sizeof subindexSample, subindexSample);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    EXPECT_TRUE(Link::isSubindexType(STREAM_PACKET_SUBINDEX_U32));
    EXPECT_FALSE(Link::isSubindexType(STREAM_PACKET_U32));
    ASSERT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subindex), vErrNone);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(subindex, 9);
    uint32_t upper = 0;
    uint32_t lower = 0;
    Link::getTimestampParts(timestamp, &upper, &lower);
    EXPECT_EQ(upper, 1u);
    EXPECT_EQ(lower, 2u);
    vPacket_Destroy(&packet);
}

} // namespace
