// Streaming on the Link class against the simulated device: the stream table, callbacks on the
// stream worker, and the ring between them under load.
#include "classes/LinkTestSupport.h"
#include "link/vLinkRecord.h"
#include "support/Polling.h"

#include <quillmark/vCommands.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Veltrona::Quillmark::Link;

constexpr uint8_t kCommand = 0x12;
constexpr uint8_t kOption = 3;
constexpr uint8_t kIndex = 1;
// Ties a sample's timestamp to its value: sampleFrame builds the timestamp's lower half as value *
// kTimestampMix and intactSampleValue checks it again, so a packet mixed from two samples fails
// the check.
constexpr uint32_t kTimestampMix = 0x9E3779B1;

// A u32 sample frame from `module` (the device, or a module behind it), as the device's "send"
// command takes it; its timestamp is made as the device's own stream makes it.
std::string sampleFrame(uint8_t command, uint8_t option, uint8_t index, uint32_t value,
                        uint8_t module = kDeviceAddress) {
    // Unsigned multiplication wraps modulo 2^32: value 1 gives 0x9E3779B1, value 2 gives
    // 0x3C6EF362.
    const uint32_t mixed = value * kTimestampMix;
    // The value, the mixed value and the value again go in most significant byte first;
    // intactSampleValue accepts the packet only when the timestamp's upper half reads as the value
    // and its lower half as the mixed value.
    std::vector<uint8_t> frame = {module,
                                  17,
                                  command,
                                  option,
                                  uint8_t(index | 0x40),
                                  3,
                                  uint8_t(value >> 24),
                                  uint8_t(value >> 16),
                                  uint8_t(value >> 8),
                                  uint8_t(value),
                                  uint8_t(mixed >> 24),
                                  uint8_t(mixed >> 16),
                                  uint8_t(mixed >> 8),
                                  uint8_t(mixed),
                                  uint8_t(value >> 24),
                                  uint8_t(value >> 16),
                                  uint8_t(value >> 8),
                                  uint8_t(value),
                                  0};
    return hexText(frame);
}

// A stream packet the device sends unasked, then a plain packet that marks its arrival.
std::string sampleThenMarker(uint8_t command, uint32_t value) {
    // The device sends both in order, so once the Link hands out the marker, whose first data byte
    // is 0x01, the stream packet before it has already reached the Link.
    return "send " + sampleFrame(command, kOption, kIndex, value) + " 08020101";
}

// The value of a sample whose timestamp was made from its value as the device makes it; none for
// a packet that is no sample or that arrived corrupt.
std::optional<uint32_t> intactSampleValue(const vPacket *packet) {
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint32_t upper = 0;
    uint32_t lower = 0;
    // A packet that is no stream sample, or whose sample cannot be read, gives no value.
    if (Link::getStreamSample(packet, &timestamp, &value, nullptr) != vErrNone) {
        return std::nullopt;
    }
    Link::getTimestampParts(timestamp, &upper, &lower);
    // Both halves must fit the value, so a changed byte in the value or in either half of the
    // timestamp is caught.
    if (upper != value || lower != static_cast<uint32_t>(value * kTimestampMix)) {
        return std::nullopt;
    }
    return value;
}

// Takes the oldest incoming packet; its first data byte, or -1 when none came.
int firstQueuedCommand(Link &link) {
    uint8_t buffer[V_PACKET_MAX_DATA];
    uint32_t length = 0;
    // A null match takes the oldest packet from the device whatever its bytes; length comes back
    // as its data size.
    return link.receivePacket(kDeviceAddress, nullptr, &length, buffer) == vErrNone ? buffer[0]
                                                                                    : -1;
}

// Counts the packets a callback was given.
struct Counter {
    // Atomic because the callback runs on the stream worker while the test thread polls these
    // fields.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> lastValue{0};
};

uint8_t count(const vPacket *packet, void *ref) {
    auto &counter = *static_cast<Counter *>(ref);
    uint32_t value = 0;
    // The result is not checked; lastValue is whatever getStreamSample left in value.
    Link::getStreamSample(packet, nullptr, &value, nullptr);
    counter.lastValue = value;
    ++counter.calls;
    return 0;
}

// Streams are left registered at the end of most tests: the Link must end them cleanly.
class LinkStreamingTest : public ConnectedLinkTest {};

TEST_F(LinkStreamingTest, ModulesThatCannotStreamAreRefused) {
    // Addresses 0xFF and 0x07 are refused with vErrParam, and the all-0xFF filter then lists no
    // key, so neither call left an entry.
    EXPECT_EQ(link.enableStream(0xFF, kCommand, kOption, kIndex, true), vErrParam);
    EXPECT_EQ(link.enableStream(0x07, kCommand, kOption, kIndex, true), vErrParam);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

TEST_F(LinkStreamingTest, AWildcardRegistrationReachesTheCallbackAndAddsAConcreteEntry) {
    Counter counter;
    // Option 0xFF is a wildcard: the sample sent next carries option kOption and still reaches
    // count.
    ASSERT_EQ(
        link.registerStreamCallback(kDeviceAddress, kCommand, 0xFF, kIndex, true, count, &counter),
        vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 77)), "ok");
    ASSERT_TRUE(pollUntil([&] { return counter.calls == 1; }, 3000));
    EXPECT_EQ(counter.lastValue, 77u);
    uint32_t value = 0;
    // The first read returns the sample's 77; a second read with no new sample in between gives
    // vErrStreamStale, and option 4, never seen, gives vErrNotFound.
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value), vErrNone);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value),
              vErrStreamStale);
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, 4, kIndex, 0, &value), vErrNotFound);
    const std::vector<uint64_t> keys =
        link.filterActiveStreamKeys(kDeviceAddress, kCommand, 0xFF, 0xFF, 0xFF);
    // The table now holds the concrete key the sample added, subindex 0, ahead of the wildcard
    // registration's key, whose option and subindex are 0xFF.
    EXPECT_EQ(keys, (std::vector<uint64_t>{
                        Link::createStreamKey(kDeviceAddress, kCommand, kOption, kIndex, 0),
                        Link::createStreamKey(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF)}));
    // The form with a lock flag, kept for callers built against it, reads the table all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(link.filterActiveStreamKeys(kDeviceAddress, kCommand, 0xFF, 0xFF, 0xFF, false), keys);
#pragma GCC diagnostic pop
}

TEST_F(LinkStreamingTest, EveryMatchingEntryGetsThePacketOnce) {
    Counter exact;
    Counter anyOption;
    Counter anyCommand;
    // Three entries of growing reach that all match the one sample: exact, any option, and any
    // command, option and index.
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
    // The marker comes out first, so the sample was taken by the stream table; callbacks run on
    // the worker, so the test still polls, and each counter must end at exactly one call.
    ASSERT_EQ(firstQueuedCommand(link), 0x01);
    ASSERT_TRUE(pollUntil([&] { return anyCommand.calls == 1; }, 3000));
    EXPECT_EQ(exact.calls, 1);
    EXPECT_EQ(anyOption.calls, 1);
}

TEST_F(LinkStreamingTest, StreamPacketsAreConsumedOnlyWhileTheTableHasEntries) {
    // While the table holds any entry, every stream packet is taken out of the receive queue, even
    // one of command 0x13 that no entry matches, so the marker is the first packet received.
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, true), vErrNone);
    // A stream no entry matches is consumed all the same.
    ASSERT_EQ(device.command(sampleThenMarker(0x13, 1)), "ok");
    EXPECT_EQ(firstQueuedCommand(link), 0x01);
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, false), vErrNone);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    ASSERT_EQ(device.command(sampleThenMarker(0x13, 2)), "ok");
    // With the table empty the same kind of packet is no longer consumed and is itself the first
    // packet received.
    EXPECT_EQ(firstQueuedCommand(link), 0x13);
}

TEST_F(LinkStreamingTest, ARefusalByTheDeviceLeavesNoEntry) {
    ASSERT_EQ(device.command("streamfail 3"), "ok");
    // The device's refusal comes back as vErrNotFound and no entry is added, so the following
    // sample is received like any packet, its command byte first.
    EXPECT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, true), vErrNotFound);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    ASSERT_EQ(device.command(sampleThenMarker(kCommand, 2)), "ok");
    EXPECT_EQ(firstQueuedCommand(link), kCommand);
}

TEST_F(LinkStreamingTest, TheDeviceSaysWhetherItStreams) {
    // Set to 9 so the checks prove isLinkStreaming wrote 0 and later 1.
    uint8_t enabled = 9;
    EXPECT_EQ(link.isLinkStreaming(kDeviceAddress, &enabled), vErrNone);
    EXPECT_EQ(enabled, 0);
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, true), vErrNone);
    EXPECT_EQ(link.isLinkStreaming(kDeviceAddress, &enabled), vErrNone);
    EXPECT_EQ(enabled, 1);
}

TEST_F(LinkStreamingTest, StatusListsConcreteStreamsUpToTheCapacity) {
    // One wildcard entry, then samples of options 3 and 4 with values 30 and 40, each adding its
    // own concrete entry.
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, 0xFF, kIndex, true), vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, 3, kIndex, 30) + " " +
                             sampleFrame(kCommand, 4, kIndex, 40) + " 08020101"),
              "ok");
    ASSERT_EQ(firstQueuedCommand(link), 0x01);
    StreamStatusEntry rows[4] = {};
    uint32_t rowCount = 0;
    // Room for one row where two match gives vErrSize, with rowCount 1.
    EXPECT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, rows, 1, &rowCount),
        vErrSize);
    EXPECT_EQ(rowCount, 1u);
    // With room for four, only the two concrete entries are listed, option 3 before option 4, each
    // with its last value.
    ASSERT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, rows, 4, &rowCount),
        vErrNone);
    ASSERT_EQ(rowCount, 2u);
    EXPECT_EQ(rows[0].key, Link::createStreamKey(kDeviceAddress, kCommand, 3, kIndex, 0));
    EXPECT_EQ(rows[0].value, 30u);
    EXPECT_EQ(rows[1].key, Link::createStreamKey(kDeviceAddress, kCommand, 4, kIndex, 0));
    EXPECT_EQ(rows[1].value, 40u);
    // A null row array or a capacity of 0 is refused with vErrParam.
    EXPECT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, nullptr, 4, &rowCount),
        vErrParam);
    EXPECT_EQ(
        link.getStreamStatus(kDeviceAddress, kCommand, 0xFF, kIndex, 0xFF, rows, 0, &rowCount),
        vErrParam);
}

// A callback may use the Link, even to end its own stream.
struct SelfEnding {
    // Set before registering, since the callback reaches the Link only through it; the results are
    // atomic because the worker writes them and the test thread reads them.
    Link *link = nullptr;
    std::atomic<int> calls{0};
    std::atomic<vErr> valueRead{vErrUnknown};
    std::atomic<vErr> ended{vErrUnknown};
};

uint8_t readThenEnd(const vPacket *, void *ref) {
    auto &self = *static_cast<SelfEnding *>(ref);
    uint32_t value = 0;
    // Called on the stream worker in the middle of a delivery; the test needs this call and the
    // next one to return, or calls never reaches 1.
    self.valueRead =
        self.link->getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value);
    // Ends the wildcard entry; the table is then empty, so the concrete entry the sample added is
    // ended with it.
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
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    // The stream can be taken up again, with a new worker.
    Counter counter;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true, count,
                                          &counter),
              vErrNone);
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 9)), "ok");
    EXPECT_TRUE(pollUntil([&] { return counter.calls == 1; }, 3000));
    // The first callback, retired from inside itself, is not called for the second sample.
    EXPECT_EQ(self.calls, 1);
}

// Holds the stream worker in its first callback until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // open is read and written only under mutex; entered and calls are atomic because the test
    // thread polls them without the lock.
    bool open = false;
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
};

uint8_t waitAtGate(const vPacket *, void *ref) {
    auto &gate = *static_cast<Gate *>(ref);
    // Set before blocking, so once the test sees it the worker is known to be held inside this
    // callback.
    gate.entered = true;
    std::unique_lock lock(gate.mutex);
    // The predicate form wakes only when open is true, so a spurious wakeup does not let the
    // worker through early.
    gate.changed.wait(lock, [&] { return gate.open; });
    ++gate.calls;
    return 0;
}

void openGate(Gate &gate) {
    {
        // Setting open under the mutex means the waiter either sees it when checking its predicate
        // or is already asleep and receives the notify, so the wakeup cannot be missed.
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
}

long streamSent(SimDeviceProcess &device) {
    const std::string answer = device.command("stream stats");
    const size_t at = answer.find("sent=");
    // Reads the number after "sent=" in the device's stream stats reply; -1 when the reply has no
    // such field.
    return at == std::string::npos ? -1 : std::stol(answer.substr(at + 5));
}

TEST_F(LinkStreamingTest, ABlockedCallbackLetsAtMost499DeliveriesWaitWhileValuesFollowEverySample) {
    Gate gate;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                          waitAtGate, &gate),
              vErrNone);
    // The sample of value 5000 sends the worker into the gate, where it stays while the device
    // sends its 1000 samples.
    ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 5000)), "ok");
    ASSERT_TRUE(pollUntil([&] { return gate.entered.load(); }, 3000));
    ASSERT_EQ(device.command("stream start 0 1000"), "ok");
    // The numbers add up: of 1000 samples, 499 deliveries wait in the ring and 501 are dropped;
    // with the one already held in the gate, the callback runs 500 times once released.
    ASSERT_TRUE(pollUntil([&] { return link.getDroppedStreamDeliveries() == 501; }, 10000));
    EXPECT_EQ(streamSent(device), 1000);
    uint32_t value = 0;
    // The stored value does not wait behind the blocked callback; it already holds the last
    // sample, 999.
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value), vErrNone);
    EXPECT_EQ(value, 999u);
    openGate(gate);
    ASSERT_TRUE(pollUntil([&] { return gate.calls == 500; }, 5000));
    EXPECT_EQ(link.getDroppedStreamDeliveries(), 501u);
}

// Several sample frames of one stream, then the marker frame.
std::string samplesThenMarker(uint8_t option, uint32_t count) {
    // Values 0 to count - 1, one frame each, all in one send line with the marker last.
    std::string line = "send";
    for (uint32_t value = 0; value < count; ++value) {
        line += " " + sampleFrame(kCommand, option, kIndex, value);
    }
    return line + " 08020101";
}

TEST_F(LinkStreamingTest, DeliveriesWaitingForACallbackThatWasReplacedOrDisabledAreDropped) {
    constexpr uint8_t kOtherOption = 4;
    const struct {
        const char *how;
        bool replaced;
    } cases[] = {{"disabled", false}, {"replaced by another callback", true}};
    for (const auto &retiring : cases) {
        SCOPED_TRACE(retiring.how);
        Gate gate;
        Counter retired;
        Counter successor;
        ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                              waitAtGate, &gate),
                  vErrNone);
        // Both entries share one worker: the gate stream holds it while the other stream's
        // deliveries pile up behind.
        ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOtherOption, kIndex, true,
                                              count, &retired),
                  vErrNone);
        // The worker waits at the gate while ten deliveries for the other stream queue up.
        ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 1)), "ok");
        ASSERT_TRUE(pollUntil([&] { return gate.entered.load(); }, 3000));
        ASSERT_EQ(device.command(samplesThenMarker(kOtherOption, 10)), "ok");
        // The marker received means all ten samples were taken by the table before the retirement
        // below.
        ASSERT_EQ(firstQueuedCommand(link), 0x01);
        if (retiring.replaced) {
            ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOtherOption, kIndex,
                                                  true, count, &successor),
                      vErrNone);
        } else {
            ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOtherOption, kIndex, false),
                      vErrNone);
        }
        // The worker leaves the gate only after the entry of the ten was retired, and must then
        // drop their deliveries instead of calling the retired or the successor callback.
        openGate(gate);
        // The gate's stream is delivered after the ten: once it is, they were dealt with.
        ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 2)), "ok");
        ASSERT_TRUE(pollUntil([&] { return gate.calls == 2; }, 3000));
        EXPECT_EQ(retired.calls, 0);
        EXPECT_EQ(successor.calls, 0);
        // Ends every option of kCommand and kIndex, so the next case starts with an empty table.
        ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, 0xFF, kIndex, false), vErrNone);
    }
}

// Runs until released, and tells whether it had returned.
struct HeldCallback {
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    std::atomic<bool> returned{false};
};

uint8_t returnWhenReleased(const vPacket *, void *ref) {
    auto &held = *static_cast<HeldCallback *>(ref);
    held.entered = true;
    // Polls for the release without blocking on a lock, then marks that it returned.
    pollUntil([&] { return held.released.load(); }, 5000, 1);
    held.returned = true;
    return 0;
}

TEST_F(LinkStreamingTest, ReplacingOrDisablingARunningCallbackReturnsAfterIt) {
    const struct {
        const char *how;
        bool replaced;
    } cases[] = {{"disabled", false}, {"replaced by another callback", true}};
    // Another stream keeps the worker running: the callback is not merely waited for as the
    // worker ends.
    ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, 4, kIndex, true), vErrNone);
    for (const auto &retiring : cases) {
        SCOPED_TRACE(retiring.how);
        HeldCallback held;
        Counter successor;
        ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                              returnWhenReleased, &held),
                  vErrNone);
        ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 1)), "ok");
        ASSERT_TRUE(pollUntil([&] { return held.entered.load(); }, 3000));
        std::atomic<vErr> result{vErrUnknown};
        std::atomic<bool> returnedFirst{false};
        std::thread retire([&] {
            result = retiring.replaced
                         ? link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex,
                                                       true, count, &successor)
                         : link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, false);
            // Records, at the moment the retiring call returns, whether the callback had already
            // returned; the test needs true.
            returnedFirst = held.returned.load();
        });
        // Time for a call that does not wait to return while the callback still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Released only after the 200 ms, so a retiring call that did not wait for the callback
        // would have returned while returned was still false.
        held.released = true;
        retire.join();
        EXPECT_TRUE(returnedFirst);
        ASSERT_EQ(result, vErrNone);
        // Clears the kOption entry, in the replaced case the successor's, before the next round
        // registers again.
        ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, false), vErrNone);
    }
}

// One registration of a callback, and the calls it got after the call that retired it returned.
struct Registration {
    // retired is set by the test thread only after the replacing or disabling call returned; the
    // callback checks it on entry and again after its sleep, and each true it sees is a violation.
    std::atomic<bool> retired{false};
    std::atomic<long> calls{0};
    std::atomic<long> violations{0};
};

uint8_t checkStillRegistered(const vPacket *, void *ref) {
    auto &registration = *static_cast<Registration *>(ref);
    if (registration.retired) {
        ++registration.violations;
    }
    ++registration.calls;
    // Slow enough that deliveries queue up behind the callback.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (registration.retired) {
        ++registration.violations;
    }
    return 0;
}

TEST_F(LinkStreamingTest, NoCallbackRunsOnceTheCallThatReplacedOrDisabledItReturned) {
    constexpr int kRounds = 200;
    constexpr uint8_t kChurnOption = 4;
    // Keeps the worker running throughout.
    Counter steady;
    ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true, count,
                                          &steady),
              vErrNone);
    ASSERT_EQ(device.command("stream start 2000 0"), "ok");
    // A deque keeps earlier elements in place as new ones are added, so the pointer each
    // registration passes as ref stays valid while the worker may still hold it.
    std::deque<Registration> registrations;
    Registration *registered = nullptr;
    for (int round = 0; round < kRounds; ++round) {
        Registration &next = registrations.emplace_back();
        ASSERT_EQ(link.registerStreamCallback(kDeviceAddress, kCommand, kChurnOption, kIndex, true,
                                              checkStillRegistered, &next),
                  vErrNone);
        if (registered != nullptr) {
            // Marked retired only after registerStreamCallback returned with the replacement, the
            // point from which the old callback must not run.
            registered->retired = true;
        }
        registered = &next;
        // Waits for the new callback to run twice, so each retirement meets a callback that was
        // really being called; the result is not checked, so a slow round does not fail here.
        pollUntil([&] { return next.calls >= 2; }, 3000, 1);
        // Odd rounds also disable the stream, so the next round registers onto an empty entry
        // rather than replacing one.
        if (round % 2 == 1) {
            ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kChurnOption, kIndex, false),
                      vErrNone);
            registered->retired = true;
            registered = nullptr;
        }
    }
    device.command("stream stop");
    long calls = 0;
    long violations = 0;
    for (const Registration &registration : registrations) {
        calls += registration.calls;
        // Sums over all 200 registrations; one violation anywhere fails the test.
        violations += registration.violations;
    }
    std::printf("[ stress   ] %d rounds of replacing and disabling: %ld callbacks checked, %ld "
                "ran after their retirement, %d calls of the steady stream\n",
                kRounds, calls, violations, steady.calls.load());
    EXPECT_EQ(violations, 0);
    EXPECT_GT(calls, 0);
    EXPECT_GT(steady.calls, 0);
}

// Checks every sample of the device's stream: whole, in order, none twice.
struct SampleChecker {
    std::atomic<long> delivered{0};
    std::atomic<long> corrupt{0};
    std::atomic<long> outOfOrder{0};
    // Not atomic: only the callback, on the stream worker, reads and writes it.
    long last = -1;
};

uint8_t checkSample(const vPacket *packet, void *ref) {
    auto &checker = *static_cast<SampleChecker *>(ref);
    const std::optional<uint32_t> value = intactSampleValue(packet);
    ++checker.delivered;
    if (!value) {
        ++checker.corrupt;
        return 0;
    }
    // Values are sent in rising order, so a value not above the last one, a repeat included,
    // counts as out of order.
    if (static_cast<long>(*value) <= checker.last) {
        ++checker.outOfOrder;
    }
    checker.last = *value;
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
            // Each of the 20000 samples is either delivered or counted as dropped, so the two add
            // up exactly once the stream has passed.
            return checker.delivered + static_cast<long>(link.getDroppedStreamDeliveries()) ==
                   kSamples;
        },
        30000, 20));
    EXPECT_EQ(checker.corrupt, 0);
    EXPECT_EQ(checker.outOfOrder, 0);
    EXPECT_GT(checker.delivered, 0);
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value), vErrNone);
    // The stored value keeps up regardless and ends at the last sample, 19999.
    EXPECT_EQ(value, static_cast<uint32_t>(kSamples - 1));
}

TEST_F(LinkStreamingTest, ALinkEndsCleanlyWhileItsStreamRuns) {
    SampleChecker checker;
    {
        // checker is declared outside the block so it outlives this Link and the callback that
        // writes to it; the fixture's link is disconnected before this private Link connects.
        Link streaming(specFor(transport, device), "Streaming");
        ASSERT_EQ(streaming.setConfig(privateConfig()), vErrNone);
        link.disconnect();
        ASSERT_EQ(streaming.connect(), vErrNone);
        ASSERT_EQ(streaming.registerStreamCallback(kDeviceAddress, kCommand, kOption, kIndex, true,
                                                   checkSample, &checker),
                  vErrNone);
        // The device streams without end; the Link is destroyed at the closing brace while samples
        // still arrive, and the stream is stopped only afterwards.
        ASSERT_EQ(device.command("stream start 0 0"), "ok");
        ASSERT_TRUE(pollUntil([&] { return checker.delivered > 100; }, 10000));
    }
    device.command("stream stop");
    EXPECT_EQ(checker.corrupt, 0);
}

// ---- several Links on one engine link ----

// The module behind the simulated device, on its bus.
constexpr uint8_t kRoutedAddress = 16;

// The engine link's subscribers that are in place.
size_t packetSubscribers(int32_t linkId) {
    // A Link id with no engine link gives 0.
    LinkCoreRef core = linkCore(linkId);
    if (core == nullptr) {
        return 0;
    }
    // subscribers is read under filterMutex, and only entries whose filter is set are counted.
    std::lock_guard guard(core->filterMutex);
    return std::count_if(core->subscribers.begin(), core->subscribers.end(),
                         [](const PacketSubscriber &subscriber) { return subscriber.filter; });
}

// What one Link's callback got for its stream: intact samples of that stream, and packets that
// were not (another stream's, or corrupt).
struct StreamSamples {
    uint8_t module = 0;
    uint8_t option = 0;
    std::atomic<long> samples{0};
    std::atomic<long> mismatches{0};
    std::atomic<uint32_t> lastValue{0};
};

uint8_t takeOwnSample(const vPacket *packet, void *ref) {
    auto &own = *static_cast<StreamSamples *>(ref);
    const std::optional<uint32_t> value = intactSampleValue(packet);
    // The option byte is compared after masking with 0x3F; a broken sample, another module or
    // another option counts as a mismatch.
    if (!value || packet->address != own.module || (packet->data[1] & 0x3F) != own.option) {
        ++own.mismatches;
        return 0;
    }
    own.lastValue = *value;
    ++own.samples;
    return 0;
}

vErr registerSamples(Link &link, StreamSamples &samples) {
    return link.registerStreamCallback(samples.module, kCommand, samples.option, kIndex, true,
                                       takeOwnSample, &samples);
}

// The simulated device routes for a module on its bus; `link` is the router's Link.
class RoutedStreamingTest : public ConnectedLinkTest {
  protected:
    // The device runs with --bus-module 16 and routes for the module at that address; link is
    // connected to the device itself over TCP.
    RoutedStreamingTest()
        : ConnectedLinkTest(SimDeviceProcess::Transport::tcp,
                            {"--bus-module", std::to_string(kRoutedAddress)}) {}

    // A Link on the router's engine link: through the router, as a routed module's, or opened
    // by itself for the same device.
    std::unique_ptr<Link> linkOnTheSameEngineLink(bool throughRouter) {
        auto other = std::make_unique<Link>(specFor(transport, device), "Other");
        // Whichever way it connects, the new Link must end on link's engine link, as the equal
        // link ids check.
        EXPECT_EQ(other->setConfig(privateConfig()), vErrNone);
        EXPECT_EQ(throughRouter ? other->connectThroughLinkModule(link) : other->connect(),
                  vErrNone);
        EXPECT_EQ(other->getLinkId(), link.getLinkId());
        return other;
    }
};

TEST_F(RoutedStreamingTest, EveryLinkOnASharedEngineLinkGetsTheSamplesOfItsOwnStreams) {
    const struct {
        const char *other;
        bool throughRouter;
        uint8_t module;
        uint8_t option;
    } cases[] = {
        {"a routed module's Link", true, kRoutedAddress, kOption},
        {"a second Link to the router, another stream", false, kDeviceAddress, 4},
        {"a second Link to the router, the same stream", false, kDeviceAddress, kOption},
    };
    for (const auto &sharing : cases) {
        SCOPED_TRACE(sharing.other);
        StreamSamples router{kDeviceAddress, kOption};
        StreamSamples other{sharing.module, sharing.option};
        ASSERT_EQ(registerSamples(link, router), vErrNone);
        std::unique_ptr<Link> otherLink = linkOnTheSameEngineLink(sharing.throughRouter);
        ASSERT_EQ(registerSamples(*otherLink, other), vErrNone);
        ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, 10) + " " +
                                 sampleFrame(kCommand, sharing.option, kIndex, 20, sharing.module)),
                  "ok");
        // When both Links watch the same stream, each gets both samples and both stored values end
        // at 20; otherwise each gets one, and the router's stays 10.
        const bool sameStream = sharing.module == kDeviceAddress && sharing.option == kOption;
        const long each = sameStream ? 2 : 1;
        ASSERT_TRUE(
            pollUntil([&] { return router.samples == each && other.samples == each; }, 3000));
        uint32_t value = 0;
        EXPECT_EQ(
            otherLink->getStreamValue(sharing.module, kCommand, sharing.option, kIndex, 0, &value),
            vErrNone);
        EXPECT_EQ(value, 20u);
        EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &value),
                  vErrNone);
        EXPECT_EQ(value, sameStream ? 20u : 10u);
        EXPECT_EQ(router.mismatches, 0);
        EXPECT_EQ(other.mismatches, 0);
        // The router's entry is ended each case; otherLink is destroyed at the end of the loop
        // body.
        ASSERT_EQ(link.enableStream(kDeviceAddress, kCommand, kOption, kIndex, false), vErrNone);
    }
}

TEST_F(RoutedStreamingTest, ALinkThatLeavesASharedEngineLinkLeavesTheOthersStreams) {
    const struct {
        const char *how;
        bool streamed;
        bool destroyed;
    } cases[] = {
        {"a routed Link that never streamed disconnects", false, false},
        {"a routed Link that never streamed is destroyed", false, true},
        {"a streaming routed Link disconnects", true, false},
        {"a streaming routed Link is destroyed", true, true},
    };
    StreamSamples router{kDeviceAddress, kOption};
    // Registered once for all four cases, so it must survive each routed Link leaving.
    ASSERT_EQ(registerSamples(link, router), vErrNone);
    uint32_t value = 100;
    for (const auto &leaving : cases) {
        SCOPED_TRACE(leaving.how);
        StreamSamples routedSamples{kRoutedAddress, kOption};
        std::unique_ptr<Link> routed = linkOnTheSameEngineLink(true);
        if (leaving.streamed) {
            ASSERT_EQ(registerSamples(*routed, routedSamples), vErrNone);
        }
        if (leaving.destroyed) {
            routed.reset();
        } else {
            routed->disconnect();
        }
        const long before = router.samples;
        // A new value each case, 101 to 104, so lastValue proves the sample just sent arrived.
        ++value;
        ASSERT_EQ(device.command("send " + sampleFrame(kCommand, kOption, kIndex, value)), "ok");
        ASSERT_TRUE(pollUntil([&] { return router.samples == before + 1; }, 3000));
        EXPECT_EQ(router.lastValue, value);
        uint32_t stored = 0;
        EXPECT_EQ(link.getStreamValue(kDeviceAddress, kCommand, kOption, kIndex, 0, &stored),
                  vErrNone);
        EXPECT_EQ(stored, value);
        // Only the router's filter is left on the engine link after the routed Link leaves,
        // whether or not it streamed.
        EXPECT_EQ(packetSubscribers(link.getLinkId()), 1u);
    }
    EXPECT_EQ(router.mismatches, 0);
}

TEST_F(RoutedStreamingTest, TheRoutersSamplesKeepComingWhileRoutedLinksStreamAndLeaveInALoop) {
    constexpr int kRounds = 100;
    StreamSamples router{kDeviceAddress, kOption};
    ASSERT_EQ(registerSamples(link, router), vErrNone);
    ASSERT_EQ(device.command("stream start 500 0"), "ok");
    ASSERT_EQ(device.command("module " + std::to_string(kRoutedAddress) + " stream start 500 0"),
              "ok");
    long routedSamples = 0;
    long routedMismatches = 0;
    int stalls = 0;
    int strayFilters = 0;
    int round = 0;
    // A stream that stalled once is not waited for round after round.
    for (; round < kRounds && stalls == 0; ++round) {
        StreamSamples routedSeen{kRoutedAddress, kOption};
        {
            std::unique_ptr<Link> routed = linkOnTheSameEngineLink(true);
            // Rounds cycle three ways: round % 3 == 0 registers and is destroyed, 1 registers and
            // disconnects before being destroyed, 2 races registering against disconnecting.
            if (round % 3 == 2) {
                // Registering on one thread while another disconnects: whichever wins, no filter
                // is left behind for the Link about to go.
                std::thread registering([&] { registerSamples(*routed, routedSeen); });
                routed->disconnect();
                // The registration's result is ignored, since either order may win the race.
                registering.join();
            } else {
                ASSERT_EQ(registerSamples(*routed, routedSeen), vErrNone);
                if (!pollUntil([&] { return routedSeen.samples >= 3; }, 5000, 1)) {
                    ++stalls;
                }
                if (round % 3 == 1) {
                    routed->disconnect();
                }
            }
        }
        // Once each routed Link is gone, only the router's subscriber may remain on the engine
        // link.
        if (packetSubscribers(link.getLinkId()) != 1) {
            ++strayFilters;
        }
        routedSamples += routedSeen.samples;
        routedMismatches += routedSeen.mismatches;
        const long before = router.samples;
        // The router must get three more samples after each round; a miss counts as a stall and
        // ends the loop.
        if (!pollUntil([&] { return router.samples >= before + 3; }, 5000, 1)) {
            ++stalls;
        }
    }
    device.command("stream stop");
    device.command("module " + std::to_string(kRoutedAddress) + " stream stop");
    std::printf("[ stress   ] %d rounds of routed Links coming and going: %ld router samples, "
                "%ld routed samples checked; mismatches %ld (router) and %ld (routed), %d "
                "stalls, %d stray filters\n",
                round, router.samples.load(), routedSamples, router.mismatches.load(),
                routedMismatches, stalls, strayFilters);
    EXPECT_EQ(router.mismatches, 0);
    EXPECT_EQ(routedMismatches, 0);
    EXPECT_EQ(stalls, 0);
    EXPECT_EQ(strayFilters, 0);
}

// The stream helpers on Link answer as the flat functions they stand for.
TEST(LinkStreamHelpers, KeysAndSamplesReadAsTheFlatFunctionsSay) {
    const uint64_t key = Link::createStreamKey(0x06, 0x12, 0x03, 0x01, 0xFF);
    // Bytes from the top down: subindex 0xFF, module 0x06, command 0x12, option 0x03, index 0x01.
    EXPECT_EQ(key, 0xFF06120301ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 0xFF);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_MODULE), 0x06);
    // An element number outside those named by STREAM_KEY reads as 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<STREAM_KEY>(7)), 0);
    // Kind 1 closed by a zero, one byte too long for a u8 sample: a stream packet, no sample.
    const uint8_t longU8[15] = {0x12, 3, 0x41, 1};
    vPacket *packet = vPacket_CreateWithData(kDeviceAddress, sizeof longU8, longU8);
    STREAM_PACKET kind = STREAM_PACKET_INVALID;
    EXPECT_TRUE(Link::isStreamPacket(packet));
    EXPECT_TRUE(Link::getStreamPacketType(packet, &kind));
    EXPECT_EQ(kind, STREAM_PACKET_U8);
    // Recognised as a stream packet of U8 kind but not as a sample, so getStreamSample refuses it
    // with vErrPacket.
    EXPECT_FALSE(Link::isStreamSample(packet));
    EXPECT_EQ(Link::getStreamSample(packet, nullptr, nullptr, nullptr), vErrPacket);
    vPacket_Destroy(&packet);
    // The byte 9 comes back as the subindex, and the three big-endian fields after it as timestamp
    // halves 1 and 2 and value 5.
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
