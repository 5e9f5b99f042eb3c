// A caller writing its own frame to a socket link: frames stay whole and in their order, what
// the engine itself sends still goes through the send thread, and a device that stops reading
// holds a caller up for a bounded time only, after which the caller learns that its frame failed.
#include "common/link/LoopbackLinkTest.h"
#include "link/vLinkRecord.h"
#include "support/Polling.h"
#include "support/SimDeviceProcess.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vPacketFifo.h>
#include <quillmark/vStream.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kDevice = 8;
constexpr uint8_t kRequestCommand = 0x5D;

PacketPtr request(uint8_t tag) {
    return makePacket(kDevice, {kRequestCommand, tag});
}

// A link state of its own on a socket to a loopback peer, with no threads: the test plays the
// send thread, so that each moment of a write is held still.
class CallerWriteOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vStream_CreateSocket(LoopbackListener::address(), peer.port(), &core.stream),
                  vErrNone);
        core.outgoing = vPacketFifo_Create();
        core.incoming = vPacketFifo_Create();
        core.receivePacket = vPacket_Create();
        ASSERT_NE(core.outgoing, 0u);
        core.running = true;
        core.status = linkStatusRunning;
    }
    void TearDown() override {
        if (connection >= 0) {
            ::close(connection);
        }
    }
    // Writes the first request, which makes the stream connect, and takes the connection.
    void connectPeer() {
        ASSERT_EQ(sendPacket(core, request(0).get()), vErrNone);
        connection = peer.accept();
        ASSERT_GE(connection, 0);
        ASSERT_EQ(readFrame(connection), frameOf(*request(0)));
    }
    // Lets the send thread's loop write what is queued, then end.
    void drainAsTheSendThread() {
        core.running = false;
        sendLoop(core);
    }
    void expectFramesInOrder(const std::vector<uint8_t> &tags) {
        for (uint8_t tag : tags) {
            EXPECT_EQ(readFrame(connection), frameOf(*request(tag))) << "tag " << int(tag);
        }
        EXPECT_EQ(core.unsentFrames, 0u);
    }

    LoopbackListener peer;
    int connection = -1;
    LinkCore core;
};

TEST_F(CallerWriteOrder, ARequestWithNothingBeforeItIsWrittenAtOnce) {
    connectPeer();
    ASSERT_EQ(sendPacket(core, request(1).get()), vErrNone);
    EXPECT_EQ(vPacketFifo_GetLength(core.outgoing), 0u);
    expectFramesInOrder({1});
}

TEST_F(CallerWriteOrder, ARequestWaitsBehindAQueuedFrame) {
    connectPeer();
    ASSERT_EQ(queuePacket(core, request(1).get()), vErrNone);
    ASSERT_EQ(sendPacket(core, request(2).get()), vErrNone);
    EXPECT_EQ(vPacketFifo_GetLength(core.outgoing), 2u);
    drainAsTheSendThread();
    expectFramesInOrder({1, 2});
}

TEST_F(CallerWriteOrder, ARequestWaitsBehindAFrameTakenButNotYetWritten) {
    connectPeer();
    ASSERT_EQ(queuePacket(core, request(1).get()), vErrNone);
    // The send thread has taken it from the queue and not yet begun its write.
    vPacket *taken = vPacketFifo_Get(core.outgoing);
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(sendPacket(core, request(2).get()), vErrNone);
    EXPECT_EQ(vPacketFifo_GetLength(core.outgoing), 1u);
    ASSERT_EQ(vStream_Write(core.stream, &taken->address, taken->dataSize + 2u), vErrNone);
    --core.unsentFrames;
    vPacket_Destroy(&taken);
    drainAsTheSendThread();
    expectFramesInOrder({1, 2});
}

TEST_F(CallerWriteOrder, ARequestWaitsBehindAWriteUnderWay) {
    connectPeer();
    {
        std::lock_guard writing(core.writeMutex);
        ASSERT_EQ(sendPacket(core, request(1).get()), vErrNone);
        EXPECT_EQ(vPacketFifo_GetLength(core.outgoing), 1u);
    }
    ASSERT_EQ(sendPacket(core, request(2).get()), vErrNone);
    drainAsTheSendThread();
    expectFramesInOrder({1, 2});
}

TEST_F(CallerWriteOrder, ALinkNotRunningLeavesTheWritingToTheSendThread) {
    connectPeer();
    const linkStatus states[] = {linkStatusSyncing, linkStatusIOError};
    for (linkStatus state : states) {
        core.status = state;
        ASSERT_EQ(sendPacket(core, request(static_cast<uint8_t>(state)).get()), vErrNone);
    }
    EXPECT_EQ(vPacketFifo_GetLength(core.outgoing), 2u);
    drainAsTheSendThread();
    expectFramesInOrder(
        {static_cast<uint8_t>(linkStatusSyncing), static_cast<uint8_t>(linkStatusIOError)});
}

TEST_F(CallerWriteOrder, AMalformedPacketIsRefusedAndNothingIsWritten) {
    connectPeer();
    EXPECT_EQ(sendPacket(core, nullptr), vErrParam);
    ASSERT_EQ(sendPacket(core, request(1).get()), vErrNone);
    expectFramesInOrder({1});
}

// A whole link on a loopback peer that records every frame in the order it came.
using CallerWriteLink = LoopbackLinkTest;

TEST_F(CallerWriteLink, CallersAndHeartbeatAnswersShareTheWireInWholeFramesAndInOrder) {
    constexpr int kCallers = 3;
    constexpr int kRequestsEach = 200;
    constexpr int kHeartbeats = 100;
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([this, caller] {
            for (int index = 0; index < kRequestsEach; ++index) {
                PacketPtr packet = makePacket(kDevice, {kRequestCommand, uint8_t(caller),
                                                        uint8_t(index >> 8), uint8_t(index)});
                vLink_PutPacket(id, packet.get());
            }
        });
    }
    for (int beat = 0; beat < kHeartbeats; ++beat) {
        const char heartbeat[] = {char(kDevice), 2, char(cmdHB), char(beat)};
        ASSERT_TRUE(LoopbackListener::write(connection, std::string(heartbeat, 4)));
    }
    std::vector<Bytes> frames;
    for (int count = 0; count < kCallers * kRequestsEach + kHeartbeats; ++count) {
        frames.push_back(readFrame(connection));
        if (frames.back().empty()) {
            break;
        }
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    std::map<int, int> nextIndex;
    int answers = 0;
    for (const Bytes &frame : frames) {
        ASSERT_FALSE(frame.empty()) << "after " << answers << " answers";
        ASSERT_EQ(frame[0], kDevice);
        if (frame[2] == cmdHB) {
            ASSERT_EQ(frame, (Bytes{kDevice, 2, cmdHB, uint8_t(answers + kHeartbeatAnswerOffset)}));
            ++answers;
            continue;
        }
        ASSERT_EQ(frame.size(), 6u);
        ASSERT_EQ(frame[2], kRequestCommand);
        const int caller = frame[3];
        const int index = frame[4] << 8 | frame[5];
        ASSERT_EQ(index, nextIndex[caller]) << "caller " << caller;
        ++nextIndex[caller];
    }
    EXPECT_EQ(answers, kHeartbeats);
    EXPECT_EQ(vLink_DrainPackets(
                  id, [](const vPacket *, const void *) -> uint8_t { return 1; }, nullptr),
              0u);
}

TEST_F(CallerWriteLink, SyncLeavesNoDroppedFrameCountedAsUnsent) {
    LinkCoreRef core = linkCore(id);
    ASSERT_NE(core, nullptr);
    {
        // A write under way keeps the send thread from emptying the queue before the sync.
        std::lock_guard writing(core->writeMutex);
        for (uint8_t tag = 1; tag <= 5; ++tag) {
            ASSERT_EQ(vLink_PutPacket(id, request(tag).get()), vErrNone);
        }
        auto sync = std::async(std::launch::async, [this] { return vLink_Sync(id); });
        // The device's answers to the sync frames, until the link has aligned on them.
        const char answer[] = {char(kDevice), 0, char(kDevice), 0};
        while (sync.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            ASSERT_TRUE(LoopbackListener::write(connection, std::string(answer, 4)));
        }
        ASSERT_EQ(sync.get(), vErrNone);
    }
    ASSERT_TRUE(pollUntil([&] { return core->unsentFrames == 0; }, 5000));
    // With nothing left unsent, the next request goes out from the caller's own thread again.
    ASSERT_EQ(vLink_PutPacket(id, request(9).get()), vErrNone);
    Bytes frame;
    do {
        frame = readFrame(connection);
        ASSERT_FALSE(frame.empty());
    } while (frame != frameOf(*request(9)));
}

TEST_F(CallerWriteLink, ACallerIsHeldUpForABoundedTimeAndToldWhenTheDeviceStopsReading) {
    // The peer never reads again: fill what the connection holds until a write finds no room.
    LinkCoreRef core = linkCore(id);
    ASSERT_NE(core, nullptr);
    const Bytes filler(V_PACKET_MAX_DATA + 2u, 0);
    {
        std::lock_guard writing(core->writeMutex);
        while (vStream_Write(core->stream, filler.data(), uint32_t(filler.size())) == vErrNone) {
        }
    }
    // Each put writes its own frame, gives it up after the socket's retry budget and says so:
    // the wait is a guard against a hang, far above that budget.
    auto puts = std::async(std::launch::async, [this] {
        std::vector<vErr> results;
        for (uint8_t tag = 0; tag < 3; ++tag) {
            results.push_back(vLink_PutPacket(id, request(tag).get()));
        }
        return results;
    });
    ASSERT_EQ(puts.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(puts.get(), std::vector<vErr>(3, vErrBusy));
}

} // namespace
