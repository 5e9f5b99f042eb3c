// The engine's receive and send paths on a stream the test plays the device on, byte by byte.
#include "link/vLinkRecord.h"
#include "support/Polling.h"
#include "support/ScriptedStream.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSyncFrame = {cmdSYNC, 0};
const Bytes kRouteOn = {cmdFORCEROUTE, 1, 1};
const Bytes kRouteOff = {cmdFORCEROUTE, 1, 0};
constexpr int kWaitMs = 2000;

bool awaitStatus(int32_t id, linkStatus wanted) {
    return pollUntil([&] { return vLink_GetStatus(id) == wanted; }, kWaitMs, 2);
}

uint8_t acceptAll(const vPacket *, const void *) {
    return 1;
}

uint8_t consumeAll(const vPacket *, void *ref) {
    ++*static_cast<std::atomic<int> *>(ref);
    return 1;
}

Bytes frameOf(const vPacket *packet) {
    return Bytes(&packet->address, &packet->address + packet->dataSize + 2);
}

// A started link on a scripted stream, destroyed before the stream's far end goes away.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        id = vLink_Create(device.stream());
        ASSERT_NE(id, 0);
        ASSERT_TRUE(device.awaitWrites(kRouteOn, 1, kWaitMs));
    }
    void TearDown() override { vLink_Destroy(&id); }

    // Brings the link out of a sync burst with two answers from `address`.
    void align(uint8_t address) {
        device.feed({address, 0, address, 0});
        ASSERT_TRUE(awaitStatus(id, linkStatusRunning));
    }
    uint8_t syncAddress() { return linkCore(id)->syncAddress; }

    ScriptedStream device;
    int32_t id = 0;
};

TEST_F(EngineTest, StartsRunningAndRoutesThenUnroutesOnDestroy) {
    EXPECT_EQ(vLink_GetStatus(id), linkStatusRunning);
    vLink_Destroy(&id);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(device.countWrites(kRouteOff), 1u);
    EXPECT_EQ(device.writes().back(), kRouteOff);
}

TEST_F(EngineTest, FrameErrorsStartASyncBurst) {
    const struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"odd address", {0x07}},
        {"zero address", {0x00}},
        {"length above 28", {0x06, 29}},
    };
    for (const auto &errorCase : cases) {
        SCOPED_TRACE(errorCase.what);
        device.clearWrites();
        device.feed(errorCase.bytes);
        ASSERT_TRUE(device.awaitWrites(kSyncFrame, 6, kWaitMs));
        EXPECT_EQ(vLink_GetStatus(id), linkStatusSyncing);
        align(0x06);
        EXPECT_EQ(syncAddress(), 0x06);
    }
}

TEST_F(EngineTest, TwoSyncAnswersAlignOnTheDevicesAddress) {
    device.feed({0x07});
    ASSERT_TRUE(device.awaitWrites(kSyncFrame, 6, kWaitMs));
    align(0x0A);
    EXPECT_EQ(syncAddress(), 0x0A);
    // The answers to the rest of the burst arrive as empty packets from the device.
    device.feed({0x0A, 0});
    vPacket *empty = vLink_AwaitFirst(id, acceptAll, nullptr, kWaitMs);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(frameOf(empty), (Bytes{0x0A, 0}));
    vPacket_Destroy(&empty);
}

TEST_F(EngineTest, AnswersFromTwoAddressesRestartTheBurst) {
    device.feed({0x07});
    ASSERT_TRUE(device.awaitWrites(kSyncFrame, 6, kWaitMs));
    device.feed({0x06, 0, 0x08, 0});
    // 0x08 differs from 0x06: back to the start state, where the next byte (the 0) asks again.
    ASSERT_TRUE(device.awaitWrites(kSyncFrame, 12, kWaitMs));
    EXPECT_EQ(vLink_GetStatus(id), linkStatusSyncing);
    align(0x08);
}

TEST_F(EngineTest, SyncingRepeatsBurstsWhileTheDeviceIsSilent) {
    device.feed({0x07});
    ASSERT_TRUE(device.awaitWrites(kSyncFrame, 18, kWaitMs));
    EXPECT_EQ(vLink_GetStatus(id), linkStatusSyncing);
}

TEST_F(EngineTest, HeartbeatsAreAnsweredAndNeverQueued) {
    const struct {
        uint8_t state;
        uint8_t answer;
    } cases[] = {{kHeartbeatUp, 2}, {kHeartbeatDown, 3}};
    for (const auto &heartbeat : cases) {
        device.feed({0x06, 2, cmdHB, heartbeat.state});
        EXPECT_TRUE(device.awaitWrites({0x06, 2, cmdHB, heartbeat.answer}, 1, kWaitMs));
    }
    // A packet fed after the heartbeats shows that they were taken in before it.
    device.feed({0x06, 1, 0x55});
    vPacket *next = vLink_AwaitPacket(id, kWaitMs);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(frameOf(next), (Bytes{0x06, 1, 0x55}));
    vPacket_Destroy(&next);
    EXPECT_EQ(vLink_GetPacket(id), nullptr);
}

TEST_F(EngineTest, AUserFilterThatConsumesEverythingSilencesHeartbeatsAndQueue) {
    std::atomic<int> seen = 0;
    ASSERT_EQ(vLink_InstallUserPacketFilter(id, consumeAll, &seen), vErrNone);
    device.feed({0x06, 2, cmdHB, kHeartbeatUp, 0x06, 1, 0x55});
    pollUntil([&] { return seen == 2; }, kWaitMs, 2);
    ASSERT_EQ(vLink_InstallUserPacketFilter(id, nullptr, nullptr), vErrNone);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(device.countWrites({0x06, 2, cmdHB, 2}), 0u);
    EXPECT_EQ(vLink_GetPacket(id), nullptr);
    // With the filter removed, the same heartbeat is answered again.
    device.feed({0x06, 2, cmdHB, kHeartbeatUp});
    EXPECT_TRUE(device.awaitWrites({0x06, 2, cmdHB, 2}, 1, kWaitMs));
}

// A filter that removes itself, or puts another in its place, from inside its own call.
struct SelfReplacingFilter {
    int32_t id;
    vLinkUserFilter next;
    std::atomic<int> calls{0};

    static uint8_t filter(const vPacket *, void *ref) {
        auto *self = static_cast<SelfReplacingFilter *>(ref);
        ++self->calls;
        vLink_InstallUserPacketFilter(self->id, self->next, self);
        return 1;
    }
    static uint8_t countOnly(const vPacket *, void *ref) {
        ++static_cast<SelfReplacingFilter *>(ref)->calls;
        return 0;
    }
};

TEST_F(EngineTest, AFilterMayRemoveOrReplaceItself) {
    const struct {
        const char *what;
        vLinkUserFilter next;
        int callsForTwoPackets;
    } cases[] = {{"removes itself", nullptr, 1},
                 {"installs another", SelfReplacingFilter::countOnly, 2}};
    for (const auto &filterCase : cases) {
        SCOPED_TRACE(filterCase.what);
        SelfReplacingFilter replacing{id, filterCase.next};
        ASSERT_EQ(vLink_InstallUserPacketFilter(id, SelfReplacingFilter::filter, &replacing),
                  vErrNone);
        device.feed({0x06, 1, 0x11, 0x06, 1, 0x22});
        // The first packet was consumed; the second went past the new filter into the queue.
        vPacket *second = vLink_AwaitPacket(id, kWaitMs);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(frameOf(second), (Bytes{0x06, 1, 0x22}));
        vPacket_Destroy(&second);
        EXPECT_EQ(replacing.calls, filterCase.callsForTwoPackets);
        ASSERT_EQ(vLink_InstallUserPacketFilter(id, nullptr, nullptr), vErrNone);
    }
    // The receive thread holds no lock it took in the filter: the link still stops.
    EXPECT_EQ(vLink_Destroy(&id), vErrNone);
}

// A subscriber that takes the packets from one address and counts every packet it sees.
struct Subscriber {
    uint8_t takes = 0;
    std::atomic<int> seen{0};

    static uint8_t filter(const vPacket *packet, void *ref) {
        auto &self = *static_cast<Subscriber *>(ref);
        ++self.seen;
        return packet->address == self.takes;
    }
};

// The incoming packets' frames, oldest first, up to the marker frame [0x06, 1, 0x7E] (which is
// left out); empty when the marker does not come.
std::vector<Bytes> framesUpToMarker(int32_t id) {
    const Bytes marker = {0x06, 1, 0x7E};
    std::vector<Bytes> frames;
    while (vPacket *packet = vLink_AwaitPacket(id, kWaitMs)) {
        Bytes frame = frameOf(packet);
        vPacket_Destroy(&packet);
        if (frame == marker) {
            return frames;
        }
        frames.push_back(frame);
    }
    return {};
}

TEST_F(EngineTest, EverySubscriberSeesEveryPacketAndEachTakesItsOwn) {
    Subscriber first{0x04};
    Subscriber second{0x08};
    std::atomic<int> userFilterSaw = 0;
    ASSERT_EQ(vLink_AddPacketSubscriber(id, Subscriber::filter, &first), vErrNone);
    ASSERT_EQ(vLink_AddPacketSubscriber(id, Subscriber::filter, &second), vErrNone);
    // Added again, it is still one subscriber.
    ASSERT_EQ(vLink_AddPacketSubscriber(id, Subscriber::filter, &first), vErrNone);
    device.feed({0x04, 1, 0x11, 0x08, 1, 0x22, 0x06, 1, 0x33, 0x06, 1, 0x7E});
    EXPECT_EQ(framesUpToMarker(id), (std::vector<Bytes>{{0x06, 1, 0x33}}));
    EXPECT_EQ(first.seen, 4);
    EXPECT_EQ(second.seen, 4);
    // A user filter that consumes everything hides nothing from the subscribers, and removing
    // it, or one subscriber, leaves the others.
    ASSERT_EQ(vLink_InstallUserPacketFilter(id, consumeAll, &userFilterSaw), vErrNone);
    device.feed({0x04, 1, 0x11});
    ASSERT_TRUE(pollUntil([&] { return second.seen == 5; }, kWaitMs, 2));
    EXPECT_EQ(userFilterSaw, 1);
    ASSERT_EQ(vLink_InstallUserPacketFilter(id, nullptr, nullptr), vErrNone);
    ASSERT_EQ(vLink_RemovePacketSubscriber(id, Subscriber::filter, &first), vErrNone);
    EXPECT_EQ(vLink_RemovePacketSubscriber(id, Subscriber::filter, &first), vErrNotFound);
    device.feed({0x04, 1, 0x11, 0x08, 1, 0x22, 0x06, 1, 0x7E});
    EXPECT_EQ(framesUpToMarker(id), (std::vector<Bytes>{{0x04, 1, 0x11}}));
    EXPECT_EQ(first.seen, 5);
    EXPECT_EQ(second.seen, 8);
    EXPECT_EQ(vLink_RemovePacketSubscriber(id, Subscriber::filter, &second), vErrNone);
    EXPECT_EQ(vLink_AddPacketSubscriber(id, nullptr, &second), vErrParam);
    EXPECT_EQ(vLink_RemovePacketSubscriber(id, nullptr, &second), vErrParam);
}

// A subscriber that removes itself from inside its first call.
struct LeavingSubscriber {
    int32_t id = 0;
    std::atomic<int> seen{0};

    static uint8_t filter(const vPacket *, void *ref) {
        auto &self = *static_cast<LeavingSubscriber *>(ref);
        ++self.seen;
        vLink_RemovePacketSubscriber(self.id, filter, &self);
        return 0;
    }
};

TEST_F(EngineTest, ASubscriberThatRemovesItselfMakesNoOtherMissThePacket) {
    LeavingSubscriber leaving{id};
    Subscriber staying{0x04};
    ASSERT_EQ(vLink_AddPacketSubscriber(id, LeavingSubscriber::filter, &leaving), vErrNone);
    ASSERT_EQ(vLink_AddPacketSubscriber(id, Subscriber::filter, &staying), vErrNone);
    device.feed({0x04, 1, 0x11, 0x04, 1, 0x22, 0x06, 1, 0x7E});
    EXPECT_TRUE(framesUpToMarker(id).empty());
    EXPECT_EQ(staying.seen, 3);
    EXPECT_EQ(leaving.seen, 1);
    EXPECT_EQ(vLink_RemovePacketSubscriber(id, LeavingSubscriber::filter, &leaving), vErrNotFound);
}

TEST_F(EngineTest, AwaitFirstOffersEachPacketToTheFilterOnce) {
    std::atomic<int> offers = 0;
    auto countAndRefuse = [](const vPacket *, const void *ref) -> uint8_t {
        ++*static_cast<std::atomic<int> *>(const_cast<void *>(ref));
        return 0;
    };
    device.feed({0x04, 1, 0x11});
    ASSERT_TRUE(
        pollUntil([&] { return vPacketFifo_GetLength(linkCore(id)->incoming) == 1; }, kWaitMs, 2));
    EXPECT_EQ(vLink_AwaitFirst(id, countAndRefuse, &offers, 300), nullptr);
    EXPECT_EQ(offers, 1);
    // A new wait offers the packet again, once.
    EXPECT_EQ(vLink_AwaitFirst(id, countAndRefuse, &offers, 120), nullptr);
    EXPECT_EQ(offers, 2);
}

TEST(LinkStop, EveryDestroyUnroutesTheDevice) {
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        ScriptedStream device;
        int32_t id = vLink_Create(device.stream());
        ASSERT_NE(id, 0);
        ASSERT_TRUE(device.awaitWrites(kRouteOn, 1, kWaitMs));
        EXPECT_EQ(vLink_Destroy(&id), vErrNone);
        ASSERT_FALSE(device.writes().empty());
        EXPECT_EQ(device.writes().back(), kRouteOff);
    }
}

TEST_F(EngineTest, PutPacketWritesOneFrame) {
    const uint8_t data[] = {3, 0x48, 0x20};
    vPacket *request = vPacket_CreateWithData(0x06, sizeof data, data);
    ASSERT_EQ(vLink_PutPacket(id, request), vErrNone);
    EXPECT_TRUE(device.awaitWrites({0x06, 3, 3, 0x48, 0x20}, 1, kWaitMs));
    vPacket_Destroy(&request);
}

TEST_F(EngineTest, AReadErrorShowsAsIOErrorAndAwaitFirstGivesUpAtOnce) {
    device.feed({0x06, 1, 0x55});
    ASSERT_TRUE(awaitStatus(id, linkStatusRunning));
    vPacket *queued = vLink_AwaitPacket(id, kWaitMs);
    ASSERT_NE(queued, nullptr);
    device.failReads(vErrIO);
    ASSERT_TRUE(awaitStatus(id, linkStatusIOError));
    // Put the packet back in the incoming queue, so that only the status can refuse it.
    ASSERT_EQ(vPacketFifo_Put(linkCore(id)->incoming, queued), vErrNone);
    vPacket_Destroy(&queued);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(vLink_AwaitFirst(id, acceptAll, nullptr, 10000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // A read error does not end the thread; the link keeps retrying and still stops cleanly.
    device.failReads(vErrNone);
}

TEST_F(EngineTest, AwaitFirstPicksTheMatchAmongUnrelatedPackets) {
    device.feed({0x04, 1, 0x11, 0x06, 1, 0x22, 0x04, 1, 0x33});
    auto fromSix = [](const vPacket *packet, const void *) -> uint8_t {
        return packet->address == 0x06;
    };
    vPacket *match = vLink_AwaitFirst(id, fromSix, nullptr, kWaitMs);
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(frameOf(match), (Bytes{0x06, 1, 0x22}));
    vPacket_Destroy(&match);
    ASSERT_TRUE(awaitStatus(id, linkStatusRunning));
    // Wait for the third packet, then check the unrelated ones kept their order.
    auto thirdArrived = [](const vPacket *packet, const void *) -> uint8_t {
        return packet->data[0] == 0x33;
    };
    vPacket *third = vLink_AwaitFirst(id, thirdArrived, nullptr, kWaitMs);
    ASSERT_NE(third, nullptr);
    vPacket_Destroy(&third);
    vPacket *first = vLink_GetPacket(id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(frameOf(first), (Bytes{0x04, 1, 0x11}));
    vPacket_Destroy(&first);
    // A wait of 0 still takes a packet that is already there.
    device.feed({0x04, 1, 0x44});
    ASSERT_TRUE(
        pollUntil([&] { return vPacketFifo_GetLength(linkCore(id)->incoming) == 1; }, kWaitMs, 2));
    vPacket *last = vLink_AwaitFirst(id, acceptAll, nullptr, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(frameOf(last), (Bytes{0x04, 1, 0x44}));
    vPacket_Destroy(&last);
}

TEST_F(EngineTest, SyncDrainsBothQueuesOnceAligned) {
    device.feed({0x06, 1, 0x55});
    std::thread answerer([this] {
        ASSERT_TRUE(device.awaitWrites(kSyncFrame, 6, kWaitMs));
        device.feed({0x06, 0, 0x06, 0, 0x06, 0});
    });
    // The packet may already be queued; sync must leave nothing behind either way.
    EXPECT_EQ(vLink_Sync(id), vErrNone);
    answerer.join();
    EXPECT_EQ(vLink_GetStatus(id), linkStatusRunning);
    EXPECT_EQ(vPacketFifo_GetLength(linkCore(id)->incoming), 0u);
}

TEST_F(EngineTest, ACallerStreamCannotBeResetAndKeepsRunning) {
    EXPECT_EQ(vLink_Reset(id), vErrParam);
    EXPECT_EQ(vLink_GetStatus(id), linkStatusRunning);
    device.feed({0x06, 2, cmdHB, kHeartbeatUp});
    EXPECT_TRUE(device.awaitWrites({0x06, 2, cmdHB, 2}, 1, kWaitMs));
}

TEST(LinkStop, AThreadStuckInAWriteIsLeftToEndByItself) {
    ScriptedStream device;
    int32_t id = vLink_Create(device.stream());
    ASSERT_NE(id, 0);
    ASSERT_TRUE(device.awaitWrites(kRouteOn, 1, kWaitMs));
    device.holdWrites(true);
    const uint8_t data[] = {0x55};
    vPacket *packet = vPacket_CreateWithData(0x06, sizeof data, data);
    ASSERT_EQ(vLink_PutPacket(id, packet), vErrNone);
    vPacket_Destroy(&packet);
    // The send thread is now stuck; the stop gives up on it after its bound instead of hanging.
    EXPECT_EQ(vLink_Destroy(&id), vErrNone);
    EXPECT_EQ(vLink_GetStatus(id), linkStatusInvalid);
    // Released, the thread finishes its write on a stream that is still alive, then ends and
    // frees the link's state; the queues went with the link, so nothing more is written.
    device.holdWrites(false);
    EXPECT_TRUE(device.awaitWrites({0x06, 1, 0x55}, 1, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(LinkIds, UnknownIdsAreRefused) {
    const int32_t unknown = 0x7FFFFFF0;
    vPacket *packet = vPacket_Create();
    EXPECT_EQ(vLink_GetStatus(unknown), linkStatusInvalid);
    EXPECT_EQ(vLink_PutPacket(unknown, packet), vErrParam);
    EXPECT_EQ(vLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(vLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(vLink_AwaitFirst(unknown, acceptAll, nullptr, 10), nullptr);
    EXPECT_EQ(vLink_DrainPackets(unknown, acceptAll, nullptr), 0u);
    EXPECT_EQ(vLink_InstallUserPacketFilter(unknown, nullptr, nullptr), vErrParam);
    EXPECT_EQ(vLink_AddPacketSubscriber(unknown, consumeAll, nullptr), vErrParam);
    EXPECT_EQ(vLink_RemovePacketSubscriber(unknown, consumeAll, nullptr), vErrParam);
    EXPECT_EQ(vLink_Reset(unknown), vErrParam);
    EXPECT_EQ(vLink_ForceRoute(unknown, 1), vErrNotFound);
    int32_t id = unknown;
    EXPECT_EQ(vLink_Destroy(&id), vErrParam);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(vLink_Destroy(nullptr), vErrParam);
    EXPECT_EQ(vLink_Create(nullptr), 0);
    vPacket_Destroy(&packet);
}

TEST(LinkIds, ASharedLinkNeedsBothOutPointers) {
    uint16_t port = 0;
    uint32_t networkInterface = 0;
    EXPECT_EQ(vLink_CreateServer(0x40F5849A, nullptr, &networkInterface, 1), 0);
    EXPECT_EQ(vLink_CreateServer(0x40F5849A, &port, nullptr, 1), 0);
    EXPECT_EQ(vLink_GetCreateError(), vErrParam);
}

} // namespace
