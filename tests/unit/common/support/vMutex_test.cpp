/*
 * Tests the named, re-entrant vMutex. Names of up to 255 characters are kept, and a null name
 * becomes empty. The holder may lock again, while other threads see vErrBusy until the holder's
 * last unlock. Unlock and destroy are refused for a thread that does not hold the lock.
 * onOtherThread runs a body on a new thread and joins it, so checks from a non-holder finish
 * before the test goes on.
 */
#include <gtest/gtest.h>
#include <quillmark/vMutex.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Runs body on another thread and waits for it.
template <typename Body> void onOtherThread(Body body) {
    std::thread(body).join();
}

} // namespace

TEST(Mutex, NamesUpTo255CharactersAreKept) {
    std::string longest(255, 'n');
    vMutexHandle mutex = vMutex_Create(longest.c_str());
    ASSERT_NE(mutex, nullptr);
    // The C string from vMutex_Identifier is compared with std::string's ==, so the whole
    // 255-character name must match.
    EXPECT_EQ(vMutex_Identifier(mutex), longest);
    EXPECT_EQ(vMutex_Destroy(&mutex), vErrNone);
    EXPECT_EQ(mutex, nullptr);
    // 256 characters is one too many, and creation returns null.
    EXPECT_EQ(vMutex_Create(std::string(256, 'n').c_str()), nullptr);
}

TEST(Mutex, NullNameIsEmpty) {
    vMutexHandle mutex = vMutex_Create(nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_STREQ(vMutex_Identifier(mutex), "");
    vMutex_Destroy(&mutex);
}

TEST(Mutex, NullMutexIsRefused) {
    vMutexHandle none = nullptr;
    EXPECT_EQ(vMutex_Lock(none), vErrParam);
    EXPECT_EQ(vMutex_TryLock(none), vErrParam);
    EXPECT_EQ(vMutex_Unlock(none), vErrParam);
    EXPECT_EQ(vMutex_Destroy(&none), vErrParam);
    EXPECT_EQ(vMutex_Destroy(nullptr), vErrParam);
}

TEST(Mutex, HolderMayLockAgainAndOthersWaitForTheLastUnlock) {
    vMutexHandle mutex = vMutex_Create("re-entrant");
    ASSERT_EQ(vMutex_Lock(mutex), vErrNone);
    // TryLock by the holder succeeds and takes a second level, so two unlocks are needed.
    ASSERT_EQ(vMutex_TryLock(mutex), vErrNone);
    onOtherThread([mutex] { EXPECT_EQ(vMutex_TryLock(mutex), vErrBusy); });
    ASSERT_EQ(vMutex_Unlock(mutex), vErrNone);
    // After one of two unlocks the mutex is still held.
    onOtherThread([mutex] { EXPECT_EQ(vMutex_TryLock(mutex), vErrBusy); });
    ASSERT_EQ(vMutex_Unlock(mutex), vErrNone);
    onOtherThread([mutex] {
        EXPECT_EQ(vMutex_TryLock(mutex), vErrNone);
        EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);
    });
    vMutex_Destroy(&mutex);
}

TEST(Mutex, UnlockByANonHolderIsRefused) {
    vMutexHandle mutex = vMutex_Create("owned");
    // Unlocking a mutex that nobody holds is refused, the same as an unlock by a thread that does
    // not hold it.
    EXPECT_EQ(vMutex_Unlock(mutex), vErrPermission);
    ASSERT_EQ(vMutex_Lock(mutex), vErrNone);
    onOtherThread([mutex] { EXPECT_EQ(vMutex_Unlock(mutex), vErrPermission); });
    EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);
    vMutex_Destroy(&mutex);
}

TEST(Mutex, DestroyWhileAnotherThreadHoldsItIsRefused) {
    vMutexHandle mutex = vMutex_Create("busy");
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The holder spins on the atomics so that the destroy below runs while the other thread still
    // holds the lock.
    std::thread holder([&] {
        vMutex_Lock(mutex);
        held = true;
        while (!release) {
            std::this_thread::yield();
        }
        vMutex_Unlock(mutex);
    });
    while (!held) {
        std::this_thread::yield();
    }
    EXPECT_EQ(vMutex_Destroy(&mutex), vErrBusy);
    // A refused destroy leaves the caller's handle set and the mutex whole.
    ASSERT_NE(mutex, nullptr);
    EXPECT_STREQ(vMutex_Identifier(mutex), "busy");
    release = true;
    holder.join();
    EXPECT_EQ(vMutex_Lock(mutex), vErrNone) << "the refused destroy must leave it usable";
    EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);
    EXPECT_EQ(vMutex_Destroy(&mutex), vErrNone);
}

TEST(Mutex, LockSerialisesThreads) {
    vMutexHandle mutex = vMutex_Create("counter");
    long counter = 0; // guarded only by the mutex under test
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::thread workers[kThreads];
    for (auto &worker : workers) {
        worker = std::thread([&] {
            for (int i = 0; i < kRounds; ++i) {
                vMutex_Lock(mutex);
                // The nested lock in every round checks re-entry while the threads contend; 4
                // threads times 2000 rounds must give 8000.
                vMutex_Lock(mutex);
                ++counter;
                vMutex_Unlock(mutex);
                vMutex_Unlock(mutex);
            }
        });
    }
    for (auto &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter, kThreads * kRounds);
    vMutex_Destroy(&mutex);
}
