// Callers awaiting replies on a socket link, who read the stream themselves while no thread
// does: each packet still arrives once and in its order, heartbeats are answered, and a stop or a
// lost connection ends a caller's wait.
#include "common/link/LoopbackLinkTest.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kDevice = 8;
constexpr uint8_t kRequestCommand = 0x5D;
constexpr uint8_t kReplyCommand = 0x5E;
constexpr uint8_t kUnsolicitedCommand = 0x5F;
// Far above any wait the link itself makes: only a hang reaches it.
constexpr auto kHangGuard = std::chrono::seconds(30);

// The frames in one write, so that no frame waits for the acknowledgement of the one before.
bool writeFrames(int connection, const std::vector<Bytes> &frames) {
    std::string bytes;
    for (const Bytes &data : frames) {
        bytes += char(kDevice);
        bytes += char(data.size());
        bytes.append(data.begin(), data.end());
    }
    return LoopbackListener::write(connection, bytes);
}

uint8_t dataEquals(const vPacket *packet, const void *ref) {
    return dataOf(*packet) == *static_cast<const Bytes *>(ref);
}

// What the device saw while it served.
struct DeviceLog {
    int requests = 0;
    int heartbeatAnswers = 0;
    bool answersInOrder = true;
};

// The device's side: every request [caller, tag] gets an unsolicited packet, a heartbeat and then
// its reply, in that order; the device ends once it has served `requests` requests and seen every
// heartbeat answered.
DeviceLog serve(int connection, int requests) {
    DeviceLog log;
    while (log.requests < requests || log.heartbeatAnswers < log.requests) {
        const Bytes frame = readFrame(connection);
        if (frame.empty()) {
            break;
        }
        if (frame.size() == 4 && frame[2] == cmdHB) {
            const auto expected = uint8_t(log.heartbeatAnswers + kHeartbeatAnswerOffset);
            log.answersInOrder = log.answersInOrder && frame[3] == expected;
            ++log.heartbeatAnswers;
        } else if (frame.size() == 5 && frame[2] == kRequestCommand) {
            const uint8_t caller = frame[3];
            const uint8_t tag = frame[4];
            if (!writeFrames(connection, {{kUnsolicitedCommand, caller, tag},
                                          {cmdHB, uint8_t(log.requests)},
                                          {kReplyCommand, caller, tag}})) {
                break;
            }
            ++log.requests;
        }
    }
    return log;
}

class CallerReadLink : public LoopbackLinkTest {
  protected:
    // Requests and awaits `count` replies in lockstep; the number of replies that came right.
    int roundTrips(uint8_t caller, int count) {
        int right = 0;
        for (int tag = 0; tag < count; ++tag) {
            PacketPtr request = makePacket(kDevice, {kRequestCommand, caller, uint8_t(tag)});
            if (vLink_PutPacket(id, request.get()) != vErrNone) {
                break;
            }
            const Bytes expected{kReplyCommand, caller, uint8_t(tag)};
            vPacket *reply = vLink_AwaitFirst(id, dataEquals, &expected, 5000);
            right += reply != nullptr ? 1 : 0;
            vPacket_Destroy(&reply);
        }
        return right;
    }
    // A wait, on another thread, for a reply that never comes: true when it ended empty.
    std::future<bool> awaitNoReply(uint32_t timeoutMs) {
        return std::async(std::launch::async, [link = id, timeoutMs] {
            const Bytes never{kReplyCommand, 9, 9};
            vPacket *reply = vLink_AwaitFirst(link, dataEquals, &never, timeoutMs);
            const bool none = reply == nullptr;
            vPacket_Destroy(&reply);
            return none;
        });
    }
    // Every packet left in the incoming queue must be the unsolicited ones, each caller's once
    // and in the order of its requests.
    void expectUnsolicitedInOrder(const std::map<uint8_t, int> &requestsPerCaller) {
        std::map<uint8_t, int> nextTag;
        while (vPacket *packet = vLink_GetPacket(id)) {
            const Bytes data = dataOf(*packet);
            vPacket_Destroy(&packet);
            ASSERT_EQ(data.size(), 3u);
            ASSERT_EQ(data[0], kUnsolicitedCommand);
            EXPECT_EQ(data[2], uint8_t(nextTag[data[1]]++)) << "caller " << int(data[1]);
        }
        EXPECT_EQ(nextTag, requestsPerCaller);
    }
};

TEST_F(CallerReadLink, ALockstepCallerGetsEachReplyOnceBesideHeartbeatsAndUnsolicitedPackets) {
    constexpr int kTrips = 300;
    auto device = std::async(std::launch::async, [this] { return serve(connection, kTrips); });
    EXPECT_EQ(roundTrips(1, kTrips), kTrips);
    ASSERT_EQ(device.wait_for(kHangGuard), std::future_status::ready);
    const DeviceLog log = device.get();
    EXPECT_EQ(log.requests, kTrips);
    EXPECT_EQ(log.heartbeatAnswers, kTrips);
    EXPECT_TRUE(log.answersInOrder);
    expectUnsolicitedInOrder({{1, kTrips}});
}

TEST_F(CallerReadLink, TwoCallersAwaitingAtOnceEachGetTheirOwnReplies) {
    constexpr int kTripsEach = 200;
    auto device =
        std::async(std::launch::async, [this] { return serve(connection, 2 * kTripsEach); });
    auto first = std::async(std::launch::async, [this] { return roundTrips(1, kTripsEach); });
    auto second = std::async(std::launch::async, [this] { return roundTrips(2, kTripsEach); });
    EXPECT_EQ(first.get(), kTripsEach);
    EXPECT_EQ(second.get(), kTripsEach);
    ASSERT_EQ(device.wait_for(kHangGuard), std::future_status::ready);
    const DeviceLog log = device.get();
    EXPECT_EQ(log.heartbeatAnswers, 2 * kTripsEach);
    EXPECT_TRUE(log.answersInOrder);
    expectUnsolicitedInOrder({{1, kTripsEach}, {2, kTripsEach}});
}

// A reply that never comes, awaited right after one that came, so that the caller is reading the
// stream itself when the link goes away.
TEST_F(CallerReadLink, ADestroyEndsTheWaitOfACallerReadingTheStream) {
    auto device = std::async(std::launch::async, [this] { return serve(connection, 1); });
    ASSERT_EQ(roundTrips(1, 1), 1);
    ASSERT_EQ(device.wait_for(kHangGuard), std::future_status::ready);
    auto waiting = awaitNoReply(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto destroy =
        std::async(std::launch::async, [link = id]() mutable { return vLink_Destroy(&link); });
    ASSERT_EQ(destroy.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(destroy.get(), vErrNone);
    id = 0;
    ASSERT_EQ(waiting.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

// The device drops the connection while a caller reads for its reply: the wait ends, the stream
// connects again, and the next request gets its reply on the new connection.
TEST_F(CallerReadLink, ALostConnectionEndsTheWaitAndTheNextRequestIsAnswered) {
    auto device = std::async(std::launch::async, [this] { return serve(connection, 1); });
    ASSERT_EQ(roundTrips(1, 1), 1);
    ASSERT_EQ(device.wait_for(kHangGuard), std::future_status::ready);
    auto waiting = awaitNoReply(500);
    LoopbackListener::reset(connection);
    connection = peer.accept();
    ASSERT_GE(connection, 0);
    ASSERT_EQ(waiting.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    device = std::async(std::launch::async, [this] { return serve(connection, 1); });
    EXPECT_EQ(roundTrips(2, 1), 1);
    ASSERT_EQ(device.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(device.get().requests, 1);
}

} // namespace
