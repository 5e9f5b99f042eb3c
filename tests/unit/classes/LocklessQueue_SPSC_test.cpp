// The ring between a link's receive thread and its stream worker.
#include <quillmark/LocklessQueue_SPSC.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using Veltrona::LocklessQueue_SPSC;

// Expects a ring of 500 to take 499 elements and refuse the next one, to take exactly one more
// after a single pop, and to give everything back first in, first out, with 500 coming out after 1
// to 498.
TEST(LocklessQueue_SPSC, HoldsOneElementLessThanItsCapacityInOrder) {
    auto ring = std::make_unique<LocklessQueue_SPSC<int, 500>>();
    EXPECT_TRUE(ring->empty());
    for (int element = 0; element < 499; ++element) {
        ASSERT_TRUE(ring->push(element)) << element;
    }
    // A full ring is reported by push returning false, and the 499 elements already held stay in
    // place.
    EXPECT_FALSE(ring->push(499));
    EXPECT_EQ(ring->size(), 499);
    int taken = -1;
    ASSERT_TRUE(ring->pop(&taken));
    EXPECT_EQ(taken, 0);
    // One slot came free, and only one.
    EXPECT_TRUE(ring->push(500));
    EXPECT_FALSE(ring->push(501));
    for (int expected = 1; expected < 499; ++expected) {
        ASSERT_TRUE(ring->pop(&taken));
        ASSERT_EQ(taken, expected);
    }
    ASSERT_TRUE(ring->pop(&taken));
    EXPECT_EQ(taken, 500);
    EXPECT_FALSE(ring->pop(&taken));
    EXPECT_TRUE(ring->empty());
}

// Only two elements fit in three slots, so each round fills the ring, sees a third push refused,
// then empties it; 100 rounds move 200 elements through three slots and pass the end of the ring
// many times.
TEST(LocklessQueue_SPSC, WrapsAroundManyTimes) {
    LocklessQueue_SPSC<int, 3> ring;
    int taken = 0;
    for (int element = 0; element < 100; ++element) {
        ASSERT_TRUE(ring.push(element));
        ASSERT_TRUE(ring.push(element + 1000));
        ASSERT_FALSE(ring.push(-1));
        ASSERT_TRUE(ring.pop(&taken));
        ASSERT_EQ(taken, element);
        ASSERT_TRUE(ring.pop(&taken));
        ASSERT_EQ(taken, element + 1000);
    }
}

// A producer and a consumer on two threads: every element arrives once, whole and in order.
TEST(LocklessQueue_SPSC, TwoThreadsPassElementsWithoutLossOrTearing) {
    struct Pair {
        // check is always ~number, so a Pair read while only half written fails the second
        // assertion.
        uint64_t number = 0;
        uint64_t check = 0;
    };
    constexpr uint64_t kCount = 200000;
    // With 64 slots for 200000 elements, the producer keeps finding the ring full and the consumer
    // keeps finding it empty, so both retry paths run.
    auto ring = std::make_unique<LocklessQueue_SPSC<Pair, 64>>();
    std::thread producer([&] {
        for (uint64_t number = 1; number <= kCount;) {
            // number advances only on a successful push, so a refused element is pushed again and
            // never skipped.
            if (ring->push(Pair{number, ~number})) {
                ++number;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint64_t expected = 1;
    Pair taken;
    while (expected <= kCount) {
        if (!ring->pop(&taken)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(taken.number, expected);
        ASSERT_EQ(taken.check, ~expected);
        ++expected;
    }
    // The consumer has taken all kCount elements, so the producer's loop has finished and the ring
    // should be empty.
    producer.join();
    EXPECT_TRUE(ring->empty());
}

} // namespace
