/*
 * Tests the packet queue reached through numeric handles. Puts store copies, gets hand out copies
 * that the caller frees, and filtered gets remove the oldest packet that a caller-supplied
 * function accepts. The fixture makes a fresh queue for each test and destroys it afterwards
 * unless the test already did. Later tests cover the 1000-packet limit, timeouts, waking waiters
 * on destroy, handles that name no queue, wrap-aware sequence comparison, and several threads
 * putting and taking at once.
 */
#include "common/packet/PacketTestSupport.h"
#include "packet/vPacketFifoSequence.h"

#include <quillmark/vPacketFifo.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A queue destroyed with the test.
class FifoTest : public ::testing::Test {
  protected:
    // A handle of 0 names no queue, so no test runs without one.
    void SetUp() override { ASSERT_NE(fifo, 0u); }
    void TearDown() override {
        // Destroy sets the handle to 0, so a test that destroyed the queue itself skips this.
        if (fifo != 0) {
            EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
        }
    }

    void put(uint8_t address, uint8_t tag) {
        PacketPtr packet = makePacket(address, {tag});
        // The packet is freed when put returns, yet later gets still find it, so the queue keeps
        // its own copy.
        ASSERT_EQ(vPacketFifo_Put(fifo, packet.get()), vErrNone);
    }

    // The tags of every packet left, oldest first, emptying the queue.
    std::vector<uint8_t> drainTags() {
        std::vector<uint8_t> tags;
        // Get returns null once the queue is empty, which ends the loop.
        while (PacketPtr packet{vPacketFifo_Get(fifo)})
            tags.push_back(packet->data[0]);
        return tags;
    }

    uint64_t fifo = vPacketFifo_Create();
};

// A filter returns nonzero to accept, and its second argument is the pointer passed in next to the
// filter.
uint8_t acceptAll(const vPacket *, const void *) {
    return 1;
}

uint8_t acceptAddress(const vPacket *packet, const void *ref) {
    return packet->address == *static_cast<const uint8_t *>(ref);
}

// Accepts packets from one address and notes every packet it was shown.
struct ExaminationLog {
    uint8_t wanted;
    // This is mutable because the queue hands the log to the filter only as a const pointer.
    mutable std::vector<uint8_t> examinedTags;
};

uint8_t noteAndAcceptAddress(const vPacket *packet, const void *ref) {
    const auto *log = static_cast<const ExaminationLog *>(ref);
    log->examinedTags.push_back(packet->data[0]);
    return packet->address == log->wanted;
}

TEST_F(FifoTest, PacketsLeaveInPutOrderAsCopies) {
    PacketPtr first = makePacket(0x04, {1});
    ASSERT_EQ(vPacketFifo_Put(fifo, first.get()), vErrNone);
    put(0x04, 2);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 2u);

    PacketPtr out(vPacketFifo_Get(fifo));
    ASSERT_NE(out, nullptr);
    // A different pointer with an equal frame shows that Get returns a copy, not the packet that
    // was put.
    EXPECT_NE(out.get(), first.get());
    EXPECT_EQ(frameOf(*out), frameOf(*first));
    EXPECT_TRUE(vPacket_IsComplete(out.get()));
    EXPECT_EQ(drainTags(), (std::vector<uint8_t>{2}));
    EXPECT_EQ(vPacketFifo_Get(fifo), nullptr);
}

TEST_F(FifoTest, InvalidPacketsAreRefusedAndNothingIsQueued) {
    PacketPtr packet = makePacket(0x04, {1});
    packet->check = 0xBEEE;
    EXPECT_EQ(vPacketFifo_Put(fifo, packet.get()), vErrParam);
    // The check is restored before each next fault so that every refusal has one cause: a wrong
    // check, then 29 data bytes (one over 28), then null.
    packet->check = 0xBEEF;
    packet->dataSize = 29;
    EXPECT_EQ(vPacketFifo_Put(fifo, packet.get()), vErrParam);
    packet->dataSize = 1;
    EXPECT_EQ(vPacketFifo_Put(fifo, nullptr), vErrParam);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);
}

TEST_F(FifoTest, AFullQueueDropsItsOldestPacket) {
    for (int i = 0; i < 1000; ++i)
        put(0x04, static_cast<uint8_t>(i));
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 1000u);
    // The 1001st put succeeds, and the queue stays at 1000 by dropping its oldest packet.
    put(0x06, 0xEE);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 1000u);

    const std::vector<uint8_t> tags = drainTags();
    ASSERT_EQ(tags.size(), 1000u);
    EXPECT_EQ(tags.front(), 1);
    // Tags were cast to 8 bits, so index 998 holds static_cast<uint8_t>(999) from the last of the
    // first 1000 puts; tag 0 is the one dropped.
    EXPECT_EQ(tags[998], static_cast<uint8_t>(999));
    EXPECT_EQ(tags.back(), 0xEE);
}

TEST_F(FifoTest, AwaitOnAnEmptyQueueTimesOut) {
    const auto start = Clock::now();
    EXPECT_EQ(vPacketFifo_Await(fifo, 50), nullptr);
    EXPECT_GE(Clock::now() - start, 50ms);
    // A zero timeout returns at once with nothing.
    EXPECT_EQ(vPacketFifo_Await(fifo, 0), nullptr);
}

TEST_F(FifoTest, AwaitReturnsAPacketPutMeanwhile) {
    std::thread producer([this] {
        std::this_thread::sleep_for(20ms);
        put(0x04, 7);
    });
    const auto start = Clock::now();
    PacketPtr packet(vPacketFifo_Await(fifo, 60000));
    producer.join();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[0], 7);
    // The 60-second timeout is only a ceiling; finishing well under it shows that the put woke the
    // waiter.
    EXPECT_LT(Clock::now() - start, 60s);
}

TEST_F(FifoTest, GetFirstTakesTheOldestAcceptedPacket) {
    put(0x04, 1);
    put(0x06, 2);
    put(0x06, 3);
    const uint8_t wanted = 0x06;
    PacketPtr packet(vPacketFifo_GetFirst(fifo, acceptAddress, &wanted));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->data[0], 2);
    const uint8_t absent = 0x08;
    // A filter that matches nothing returns null and removes nothing.
    EXPECT_EQ(vPacketFifo_GetFirst(fifo, acceptAddress, &absent), nullptr);
    // Only the first matching packet, tag 2, was taken; 1 and 3 keep their order.
    EXPECT_EQ(drainTags(), (std::vector<uint8_t>{1, 3}));
}

TEST_F(FifoTest, AwaitFirstShowsTheFilterEachPacketOnce) {
    put(0x04, 1);
    put(0x04, 2);
    ExaminationLog log{0x06, {}};
    PacketPtr found;
    std::thread waiter(
        [&] { found.reset(vPacketFifo_AwaitFirst(fifo, noteAndAcceptAddress, &log, 60000)); });
    for (uint8_t tag = 3; tag <= 6; ++tag) {
        put(0x04, tag);
        // The pause lets the waiter see packets as they arrive rather than all at once.
        std::this_thread::sleep_for(2ms);
    }
    put(0x06, 7);
    waiter.join();

    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->data[0], 7);
    // Each tag appears once, so after waking the waiter shows the filter only the packets it has
    // not yet examined. The log is read after join, when the waiter no longer writes to it.
    EXPECT_EQ(log.examinedTags, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // Rejected packets stay queued in their original order.
    EXPECT_EQ(drainTags(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(FifoTest, AwaitFirstTimesOutWhenNothingMatches) {
    put(0x04, 1);
    const uint8_t wanted = 0x06;
    const auto start = Clock::now();
    EXPECT_EQ(vPacketFifo_AwaitFirst(fifo, acceptAddress, &wanted, 30), nullptr);
    EXPECT_GE(Clock::now() - start, 30ms);
    // The unmatched packet is still queued after the timeout.
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 1u);
}

TEST_F(FifoTest, DrainFreesTheAcceptedAndKeepsTheOrderOfTheRest) {
    for (uint8_t tag = 1; tag <= 6; ++tag)
        put(tag % 2 ? 0x04 : 0x06, tag);
    const uint8_t wanted = 0x06;
    // The return value counts the packets removed.
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, acceptAddress, &wanted), 3u);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 3u);
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, acceptAll, nullptr), 3u);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);

    for (uint8_t tag = 1; tag <= 4; ++tag)
        put(tag % 2 ? 0x04 : 0x06, tag);
    vPacketFifo_DrainPackets(fifo, acceptAddress, &wanted);
    EXPECT_EQ(drainTags(), (std::vector<uint8_t>{1, 3}));
}

TEST_F(FifoTest, MissingFiltersFindNothingAndRemoveNothing) {
    put(0x04, 1);
    EXPECT_EQ(vPacketFifo_GetFirst(fifo, nullptr, nullptr), nullptr);
    EXPECT_EQ(vPacketFifo_AwaitFirst(fifo, nullptr, nullptr, 10), nullptr);
    // A null filter matches nothing, so AwaitFirst waits out its 10 ms and returns null.
    EXPECT_EQ(vPacketFifo_DrainPackets(fifo, nullptr, nullptr), 0u);
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 1u);
}

TEST_F(FifoTest, DestroyWakesEveryWaiter) {
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each waiter copies the handle because Destroy below sets fifo to 0 while they still
        // wait.
        waiters.emplace_back([&, handle = fifo] {
            EXPECT_EQ(vPacketFifo_Await(handle, 60000), nullptr);
            ++returned;
        });
        waiters.emplace_back([&, handle = fifo] {
            EXPECT_EQ(vPacketFifo_AwaitFirst(handle, acceptAll, nullptr, 60000), nullptr);
            ++returned;
        });
    }
    std::this_thread::sleep_for(20ms);
    // After 20 ms no waiter has returned, so all six are blocked when the queue is destroyed.
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
    EXPECT_EQ(fifo, 0u);
    for (auto &waiter : waiters)
        waiter.join();
    // All six return null long before their 60-second timeouts, so Destroy woke them.
    EXPECT_EQ(returned, 6);
    // The handle is now 0, which names no queue.
    EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNotFound);
}

TEST(FifoHandles, HandlesThatNameNoQueueDoNothing) {
    uint64_t handle = vPacketFifo_Create();
    const uint64_t stale = handle;
    ASSERT_EQ(vPacketFifo_Destroy(&handle), vErrNone);
    EXPECT_EQ(vPacketFifo_Destroy(nullptr), vErrParam);
    PacketPtr packet = makePacket(0x04, {1});
    // The handle of a destroyed queue and 0 behave alike: a put returns vErrParam and every read
    // finds nothing.
    for (uint64_t h : {stale, uint64_t{0}}) {
        EXPECT_EQ(vPacketFifo_Put(h, packet.get()), vErrParam);
        EXPECT_EQ(vPacketFifo_GetLength(h), 0u);
        EXPECT_EQ(vPacketFifo_Get(h), nullptr);
        EXPECT_EQ(vPacketFifo_Await(h, 10), nullptr);
        EXPECT_EQ(vPacketFifo_GetFirst(h, acceptAll, nullptr), nullptr);
        EXPECT_EQ(vPacketFifo_AwaitFirst(h, acceptAll, nullptr, 10), nullptr);
        EXPECT_EQ(vPacketFifo_DrainPackets(h, acceptAll, nullptr), 0u);
    }
}

TEST(FifoHandles, EveryQueueGetsAFreshNonZeroHandle) {
    std::vector<uint64_t> handles;
    for (int i = 0; i < 5; ++i)
        handles.push_back(vPacketFifo_Create());
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_NE(handles[i], 0u);
        if (i > 0) {
            // Each handle is greater than the one before it, so within this run no handle is given
            // out twice.
            EXPECT_GT(handles[i], handles[i - 1]);
        }
    }
    for (auto &handle : handles)
        EXPECT_EQ(vPacketFifo_Destroy(&handle), vErrNone);
}

TEST(FifoSequence, NewerIsDecidedAcrossTheWrap) {
    struct Case {
        uint32_t sequence;
        uint32_t than;
        bool newer;
    } cases[] = {
        {1, 0, true},          {0, 0, false},          {0, 1, false},
        {0, 0xFFFFFFFF, true}, {5, 0xFFFFFFF0, true},  {0xFFFFFFFF, 0, false},
        {0x7FFFFFFF, 0, true}, {0x80000000, 0, false},
    };
    // Every case fits taking the 32-bit difference sequence minus than as a signed value. For
    // example 5 minus 0xFFFFFFF0 wraps to 21, so it is newer, while 0x80000000 minus 0 is negative
    // as a signed value, so it is not.
    for (const auto &c : cases)
        EXPECT_EQ(isNewerSequence(c.sequence, c.than), c.newer) << c.sequence << " " << c.than;
}

// Producer p puts kPerProducer packets from address 2 * (p + 1), numbered in data[0..1].
constexpr int kProducers = 4;
constexpr int kPerProducer = 200;

uint8_t producerAddress(int producer) {
    // Producers 0 to 3 use addresses 2, 4, 6 and 8.
    return static_cast<uint8_t>(2 * (producer + 1));
}

void produce(uint64_t fifo, int producer) {
    for (int n = 0; n < kPerProducer; ++n) {
        PacketPtr packet = makePacket(producerAddress(producer),
                                      {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        ASSERT_EQ(vPacketFifo_Put(fifo, packet.get()), vErrNone);
    }
}

int numberOf(const vPacket &packet) {
    return packet.data[0] << 8 | packet.data[1];
}

TEST_F(FifoTest, ConcurrentConsumersReceiveEveryPacketOnceInOrder) {
    constexpr int kConsumers = 3;
    std::atomic<int> received{0};
    std::vector<std::map<uint8_t, std::vector<int>>> seen(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            // The 10 ms timeout makes each consumer recheck the shared count, so all of them stop
            // once 800 packets have been received.
            while (received < kProducers * kPerProducer) {
                PacketPtr packet(vPacketFifo_Await(fifo, 10));
                if (packet == nullptr)
                    continue;
                seen[c][packet->address].push_back(numberOf(*packet));
                ++received;
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back(produce, fifo, p);
    for (auto &thread : threads)
        thread.join();

    for (int p = 0; p < kProducers; ++p) {
        std::vector<int> all;
        for (int c = 0; c < kConsumers; ++c) {
            const std::vector<int> &mine = seen[c][producerAddress(p)];
            // One consumer must see any single producer's packets in put order.
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "consumer " << c;
            all.insert(all.end(), mine.begin(), mine.end());
        }
        std::sort(all.begin(), all.end());
        // Taken together, the consumers' numbers must be exactly 0 to 199: none lost and none
        // twice. The 800 packets stay below the 1000 limit, so none are dropped.
        ASSERT_EQ(all.size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
        for (int n = 0; n < kPerProducer; ++n)
            EXPECT_EQ(all[n], n);
    }
    EXPECT_EQ(vPacketFifo_GetLength(fifo), 0u);
}

TEST_F(FifoTest, FilteredWaitersEachReceiveTheirOwnPackets) {
    std::vector<std::vector<int>> seen(kProducers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            const uint8_t wanted = producerAddress(p);
            int misses = 0;
            // The miss limit ends a waiter after 100 empty 100 ms waits, so a lost packet cannot
            // keep the thread waiting forever.
            while (seen[p].size() < kPerProducer && misses < 100) {
                PacketPtr packet(vPacketFifo_AwaitFirst(fifo, acceptAddress, &wanted, 100));
                if (packet == nullptr) {
                    ++misses;
                    continue;
                }
                // Each thread writes only its own entry of seen, so the entries need no lock.
                EXPECT_EQ(packet->address, wanted);
                seen[p].push_back(numberOf(*packet));
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back(produce, fifo, p);
    for (auto &thread : threads)
        thread.join();

    std::vector<int> expected(kPerProducer);
    for (int n = 0; n < kPerProducer; ++n)
        expected[n] = n;
    for (int p = 0; p < kProducers; ++p)
        EXPECT_EQ(seen[p], expected) << "producer " << p;
}

TEST(FifoConcurrency, DestroyRacingPutsAndWaitsLosesNothingElse) {
    for (int round = 0; round < 20; ++round) {
        uint64_t fifo = vPacketFifo_Create();
        // The threads use this copy because Destroy sets fifo to 0 while they are still running.
        const uint64_t handle = fifo;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                PacketPtr packet = makePacket(0x04, {1});
                while (!stop) {
                    const vErr result = vPacketFifo_Put(handle, packet.get());
                    // A put that comes after Destroy gets vErrParam; any other result fails the
                    // test.
                    EXPECT_TRUE(result == vErrNone || result == vErrParam) << result;
                }
            });
            threads.emplace_back([&] {
                while (!stop)
                    PacketPtr(vPacketFifo_AwaitFirst(handle, acceptAll, nullptr, 5));
            });
        }
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(vPacketFifo_Destroy(&fifo), vErrNone);
        // Right after Destroy the old handle reports length 0, even while other threads still call
        // with it.
        EXPECT_EQ(vPacketFifo_GetLength(handle), 0u);
        stop = true;
        for (auto &thread : threads)
            thread.join();
    }
}

} // namespace
