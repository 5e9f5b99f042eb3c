/*
 * Tests the registry that maps link ids to entries holding a key, port, client sequence, transport
 * and link pointer. Entries are made with sCreate2 and found by id, by key, or by key and port.
 * They leave through sExtractEntry, or through sReleaseUse when the last use added by sAddUse* or
 * sChangeUseCount is released. Threaded tests check that ids stay distinct and increasing, that
 * counts stay exact, that only one extraction wins, and that a use never lands on an entry being
 * released. RegistryTest extracts at teardown every id recorded in created.
 */
#include "link/vLinkRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Every entry a test creates is extracted again, so tests do not see each other's links.
class RegistryTest : public ::testing::Test {
  protected:
    // Extracting an id a test already took out returns null and changes nothing, so teardown may
    // go over every recorded id.
    void TearDown() override {
        for (int32_t id : created)
            sExtractEntry(id);
    }

    // Makes an entry with client sequence 0 and no link, and records its id for teardown.
    int32_t create(uint32_t key, uint32_t port = 0, linkType transport = linkTypeUSB) {
        const int32_t id = sCreate2(key, port, 0, transport, nullptr);
        created.push_back(id);
        return id;
    }

    std::vector<int32_t> created;
};

TEST(RegistryFirstId, TheFirstIdOfAProcessIsOne) {
    // The threadsafe death-test style runs this test in a fresh copy of the process, whose
    // registry has handed out no ids yet; the child exits 0 only if its first id is 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(sCreate2(0x1234, 0, 0, linkTypeUSB, nullptr) == 1 ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistryTest, EntriesHoldWhatTheyWereOpenedFor) {
    // The test only compares this pointer with the one the entry stores.
    auto *record = reinterpret_cast<vLinkRecord *>(0x1000);
    const int32_t id = sCreate2(0xC0A80001, 8080, 3, linkTypeVEther, record);
    created.push_back(id);
    ASSERT_GT(id, 0);
    vLinkEntryRef entry = sLookupEntryByID(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, id);
    EXPECT_EQ(entry->key, 0xC0A80001u);
    EXPECT_EQ(entry->port, 8080u);
    EXPECT_EQ(entry->clientSequence, 3u);
    EXPECT_EQ(entry->transport, linkTypeVEther);
    EXPECT_EQ(entry->link, record);
    // A new entry starts with no uses, no paired id and no server.
    EXPECT_EQ(entry->useCount, 0);
    EXPECT_EQ(entry->pairedId, 0);
    EXPECT_EQ(entry->server, nullptr);
}

TEST_F(RegistryTest, IdsKeepIncreasingAndAreNeverReused) {
    const int32_t first = create(0x11111111);
    ASSERT_NE(sExtractEntry(first), nullptr);
    const int32_t second = create(0x11111111);
    const int32_t third = create(0x22222222);
    // Ids come from one counter shared by all keys, and the extracted first id is not handed out
    // again: the next two are first + 1 and first + 2.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, second + 1);
    EXPECT_EQ(sLookupEntryByID(first), nullptr);
}

TEST_F(RegistryTest, KeyLookupFindsTheNewestEntryWhateverThePort) {
    const int32_t older = create(0x7F000001, 5000, linkTypeTCPIP);
    const int32_t newer = create(0x7F000001, 6000, linkTypeTCPIP);
    // Both entries share the key; lookup gives the newer (higher) id, then the older once the
    // newer is extracted.
    vLinkEntryRef found = sLookupEntryByKey(0x7F000001);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, newer);
    sExtractEntry(newer);
    found = sLookupEntryByKey(0x7F000001);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, older);
    EXPECT_EQ(sLookupEntryByKey(0x7F000002), nullptr);
}

// Two devices may carry one serial number; a USB link names which by its port.
TEST_F(RegistryTest, AUseByKeyAndPortTakesOnlyTheEntryOfThatPort) {
    const int32_t first = create(0xDEADDEAD, 0);
    const int32_t second = create(0xDEADDEAD, 1);
    for (auto [port, id] : {std::pair{0u, first}, std::pair{1u, second}}) {
        // Each entry starts at zero uses, so each stands at 1 after its single add.
        vLinkEntryRef entry = sAddUseByKeyAndPort(0xDEADDEAD, port);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->id, id);
        EXPECT_EQ(entry->useCount, 1);
    }
    // No entry has port 2, so no use is added.
    EXPECT_EQ(sAddUseByKeyAndPort(0xDEADDEAD, 2), nullptr);
}

TEST_F(RegistryTest, ExtractingAnAbsentIdChangesNothing) {
    const int32_t id = create(0x33333333);
    // An unknown id and 0 both give null and leave the existing entry findable.
    EXPECT_EQ(sExtractEntry(id + 1000), nullptr);
    EXPECT_EQ(sExtractEntry(0), nullptr);
    EXPECT_NE(sLookupEntryByID(id), nullptr);

    vLinkEntryRef extracted = sExtractEntry(id);
    ASSERT_NE(extracted, nullptr);
    EXPECT_EQ(extracted->id, id);
    EXPECT_EQ(sExtractEntry(id), nullptr);
    EXPECT_EQ(sLookupEntryByKey(0x33333333), nullptr);
}

TEST_F(RegistryTest, UseCountsTellTheLastUser) {
    vLinkEntryRef entry = sLookupEntryByID(create(0x44444444));
    // The change returns the new count; a delta of 0 only reads it, as done further down, and a
    // null entry gives 0.
    EXPECT_EQ(sChangeUseCount(entry, +1), 1);
    EXPECT_EQ(sChangeUseCount(entry, +1), 2);
    EXPECT_EQ(sChangeUseCount(entry, -1), 1);
    EXPECT_EQ(entry->useCount, 1);
    EXPECT_EQ(sChangeUseCount(entry, -1), 0);
    EXPECT_EQ(sChangeUseCount(nullptr, +1), 0);
}

TEST_F(RegistryTest, AnExtractedEntryStaysUsableByWhoeverHoldsIt) {
    const int32_t id = create(0x55555555);
    vLinkEntryRef held = sLookupEntryByID(id);
    // The held reference keeps the entry readable and its count changeable after it has left the
    // registry.
    sExtractEntry(id);
    EXPECT_EQ(held->id, id);
    EXPECT_EQ(sChangeUseCount(held, +1), 1);
}

TEST_F(RegistryTest, ConcurrentCreatorsGetDistinctIncreasingIds) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::vector<int32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n) {
                // Each thread uses its own key, so the lookup right after creating must find an
                // entry for it.
                ids[t].push_back(sCreate2(0x66660000 + t, 0, 0, linkTypeUSB, nullptr));
                EXPECT_NE(sLookupEntryByKey(0x66660000 + t), nullptr);
            }
        });
    for (auto &thread : threads)
        thread.join();

    std::set<int32_t> all;
    for (const auto &mine : ids) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(mine.begin(), mine.end());
        // Ids join created only after the joins, so only this thread touches it.
        created.insert(created.end(), mine.begin(), mine.end());
    }
    // 400 distinct values mean no id was handed out twice, and none of them is 0.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(all.count(0), 0u);
}

TEST_F(RegistryTest, ConcurrentUsersKeepTheCountExact) {
    vLinkEntryRef entry = sLookupEntryByID(create(0x77777777));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n) {
                // Each round adds a use through a key lookup and removes one through the held
                // reference, so the count ends at 0 only if no update was lost.
                sChangeUseCount(sLookupEntryByKey(0x77777777), +1);
                sChangeUseCount(entry, -1);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(sChangeUseCount(entry, 0), 0);
}

TEST_F(RegistryTest, OnlyOneOfManyConcurrentExtractionsGetsTheEntry) {
    for (int round = 0; round < 50; ++round) {
        const int32_t id = create(0x88888888);
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Exactly one of the four threads may get the entry; the others see null.
                if (sExtractEntry(id) != nullptr)
                    ++winners;
            });
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(winners, 1);
    }
}

// A user arriving for a link while its last user leaves either shares it before the release, or
// finds it gone: it is never handed an id that the release then takes away.
TEST_F(RegistryTest, ASharedUseNeverLandsOnAReleasedEntry) {
    constexpr uint32_t kKey = 0x99999999;
    std::atomic<int> deadIds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                // Share an existing entry by key, or else create one and take its first use by id.
                vLinkEntryRef entry = sAddUseByKey(kKey);
                if (entry == nullptr)
                    entry = sAddUseByID(sCreate2(kKey, 0, 0, linkTypeUSB, nullptr));
                if (entry == nullptr)
                    continue; // another thread shared the new entry and released it first
                // An entry this thread holds a use of must stay findable by id until that use is
                // released.
                if (sLookupEntryByID(entry->id) == nullptr)
                    ++deadIds;
                vLinkEntryRef extracted;
                // Releasing the last use takes the entry out, so once all threads end no entry for
                // the key remains.
                sReleaseUse(entry->id, &extracted);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(deadIds, 0);
    EXPECT_EQ(sLookupEntryByKey(kKey), nullptr);
}

TEST_F(RegistryTest, OnlyTheLastReleaseTakesTheEntryOut) {
    const int32_t id = create(0xAAAAAAAA);
    // A first use by id and a second by key reach the same entry, leaving it at two uses.
    vLinkEntryRef entry = sAddUseByID(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(sAddUseByKey(0xAAAAAAAA), entry);
    vLinkEntryRef extracted;
    // The first release leaves one use, so nothing is extracted; the second is the last and hands
    // back the extracted entry.
    EXPECT_EQ(sReleaseUse(id, &extracted), UseRelease::stillInUse);
    EXPECT_EQ(extracted, nullptr);
    EXPECT_EQ(sReleaseUse(id, &extracted), UseRelease::lastUser);
    EXPECT_EQ(extracted, entry);
    EXPECT_EQ(sLookupEntryByID(id), nullptr);
    // A released id is unknown to both release and add.
    EXPECT_EQ(sReleaseUse(id, &extracted), UseRelease::unknownId);
    EXPECT_EQ(sAddUseByID(id), nullptr);
}

} // namespace
