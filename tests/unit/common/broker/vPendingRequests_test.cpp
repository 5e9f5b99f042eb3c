// Which client a packet from the device goes to: the one whose request it answers, however late,
// or the last to ask the entity that sent it unasked.
#include "broker/vPendingRequests.h"
#include "broker/vServerProtocol.h"
#include "support/PacketValue.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Clock = PendingRequests::Clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 8;
constexpr uint8_t kEntity = 0x30;

// a and c send the same request and b a different one. second goes to b even though it arrives
// first, first goes to a and then to c in the order they asked, and a third copy finds no request
// left, leaving the table empty.
TEST(PendingRequests, EachReplyGoesToTheOldestRequestItAnswersAndOnlyOnce) {
    PendingRequests pending;
    const Clock::time_point now = Clock::now();
    pending.add("a", packetValue(kModule, {kEntity, 0x41, 0x20}), now);
    pending.add("b", packetValue(kModule, {kEntity, 0x42, 0x20}), now);
    pending.add("c", packetValue(kModule, {kEntity, 0x41, 0x20}), now);
    const vPacket first = packetValue(kModule, {kEntity, 0x01, 0x00, 1});
    const vPacket second = packetValue(kModule, {kEntity, 0x02, 0x00, 2});
    EXPECT_EQ(pending.answer(second, now)->requester, "b");
    EXPECT_EQ(pending.answer(first, now)->requester, "a");
    EXPECT_EQ(pending.answer(first, now)->requester, "c");
    EXPECT_FALSE(pending.answer(first, now).has_value());
    EXPECT_EQ(pending.size(), 0u);
}

// Both requests are the same, but "gave up" asked more than V_LINK_REPLY_WAIT_MS earlier. The
// first reply still goes to it as the oldest, marked not in time, and the second reaches "waits"
// in time, so a late reply is used up by its own requester rather than given to a later one.
TEST(PendingRequests, ALateReplyIsToldFromTheReplyToALaterRequestAlike) {
    PendingRequests pending;
    const Clock::time_point asked = Clock::now();
    const auto waited = std::chrono::milliseconds(V_LINK_REPLY_WAIT_MS + 1);
    const vPacket get = packetValue(kModule, {kEntity, 0x41, 0x20});
    const vPacket reply = packetValue(kModule, {kEntity, 0x01, 0x00, 1});
    pending.add("gave up", get, asked);
    pending.add("waits", get, asked + waited);
    auto late = pending.answer(reply, asked + waited);
    EXPECT_EQ(late->requester, "gave up");
    EXPECT_FALSE(late->inTime);
    auto own = pending.answer(reply, asked + waited);
    EXPECT_EQ(own->requester, "waits");
    EXPECT_TRUE(own->inTime);
}

// One millisecond short of V_LINK_SLOT_OPEN_WAIT_MS, the reply to the request with 2 is already
// late while the reply to the request with 4 is still in time, so that request is expected to get
// the longer wait.
TEST(PendingRequests, AStoreSlotOpenIsAwaitedLongerThanAnOrdinaryReply) {
    PendingRequests pending;
    const Clock::time_point asked = Clock::now();
    pending.add("a", packetValue(kModule, {cmdSLOT, 4, 1, 2}), asked);
    pending.add("a", packetValue(kModule, {cmdSLOT, 2, 1, 2}), asked);
    const auto later = asked + std::chrono::milliseconds(V_LINK_SLOT_OPEN_WAIT_MS - 1);
    EXPECT_FALSE(pending.answer(packetValue(kModule, {cmdSLOT, 2, 1, 2, 0, 9}), later)->inTime);
    EXPECT_TRUE(pending.answer(packetValue(kModule, {cmdSLOT, 4, 1, 2, 9}), later)->inTime);
}

// Two identical requests: both 28-byte packets and the short packet after them go to a, and only
// the next short packet goes to b, so a reply spread over several packets is never split between
// requesters.
TEST(PendingRequests, AByteSequenceReplyGoesWholeToOneRequester) {
    PendingRequests pending;
    const Clock::time_point now = Clock::now();
    const vPacket get = packetValue(kModule, {cmdSYSTEM, 0x60, 0x20});
    pending.add("a", get, now);
    pending.add("b", get, now);
    Bytes full(28, 0x55);
    full[0] = cmdSYSTEM;
    full[1] = 0x20;
    full[2] = 0x00;
    full[27] = 0x80;
    EXPECT_EQ(pending.answer(packetValue(kModule, full), now)->requester, "a");
    full[27] = 0x81;
    EXPECT_EQ(pending.answer(packetValue(kModule, full), now)->requester, "a");
    EXPECT_EQ(
        pending.answer(packetValue(kModule, {cmdSYSTEM, 0x20, 0x00, 1, 0x02}), now)->requester,
        "a");
    EXPECT_EQ(
        pending.answer(packetValue(kModule, {cmdSYSTEM, 0x20, 0x00, 1, 0x00}), now)->requester,
        "b");
}

// The result packet matches no request, so answer returns nothing for it. concerned names the
// client whose request to entity 5 was answered last: none before any answer, then a, then b.
// Another packet from entity 5 concerns no one, and the record is gone once forgetExpired passes
// the reply wait plus kLateReplyMs.
TEST(PendingRequests, WhatAnEntitySendsUnaskedGoesToTheClientItAnsweredLast) {
    PendingRequests pending;
    const Clock::time_point now = Clock::now();
    const vPacket start = packetValue(kModule, {5, 0x81, 0x21, 0, 0, 0, 41});
    pending.add("a", start, now);
    pending.add("b", start, now);
    // The application's result follows the reply to the set that started it.
    const vPacket result = packetValue(kModule, {5, 0x02, 0x01, 0, 0, 0, 42});
    EXPECT_FALSE(pending.concerned(result).has_value());
    EXPECT_EQ(pending.answer(packetValue(kModule, {5, 0xC1, 0x01, 0, 0, 0, 41}), now)->requester,
              "a");
    EXPECT_FALSE(pending.answer(result, now).has_value());
    EXPECT_EQ(pending.concerned(result), "a");
    EXPECT_EQ(pending.answer(packetValue(kModule, {5, 0xC1, 0x01, 0, 0, 0, 41}), now)->requester,
              "b");
    EXPECT_EQ(pending.concerned(result), "b");
    EXPECT_FALSE(pending.concerned(packetValue(kModule, {5, 0x02, 0x03, 0})).has_value());
    pending.forgetExpired(now + std::chrono::milliseconds(V_LINK_REPLY_WAIT_MS + kLateReplyMs + 1));
    EXPECT_FALSE(pending.concerned(result).has_value());
}

} // namespace
