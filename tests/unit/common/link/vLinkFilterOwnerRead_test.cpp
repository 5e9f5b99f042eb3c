// The owner of a link's filters (a sharing broker's task) reads the stream itself: once the
// receive thread has handed the filters a packet, it leaves the stream to the owner while the
// owner reads, each packet still reaches the filters once and in its order, and a stopped link is
// read no more.
#include "common/link/LoopbackLinkTest.h"
#include "link/vLinkRecord.h"

#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kDevice = 8;
constexpr uint8_t kReplyCommand = 0x5E;
constexpr int kPackets = 20;
// Far above any wait the link itself makes: only a hang reaches it.
constexpr auto kHangGuard = std::chrono::seconds(30);

// The packets the filters took, with the thread each was taken on.
struct FilterLog {
    std::mutex mutex;
    std::vector<uint8_t> tags;
    std::vector<std::thread::id> threads;

    size_t taken() {
        std::lock_guard guard(mutex);
        return tags.size();
    }
};

uint8_t takeEvery(const vPacket *packet, void *ref) {
    auto &log = *static_cast<FilterLog *>(ref);
    std::lock_guard guard(log.mutex);
    log.tags.push_back(packet->data[1]);
    log.threads.push_back(std::this_thread::get_id());
    return 1;
}

bool writeReply(int connection, uint8_t tag) {
    return LoopbackListener::write(
        connection, std::string{char(kDevice), 2, char(kReplyCommand), static_cast<char>(tag)});
}

using FilterOwnerRead = LoopbackLinkTest;

TEST_F(FilterOwnerRead, TheOwnerReadsThePacketsOfItsFiltersItselfEachOnceAndInOrder) {
    FilterLog log;
    ASSERT_EQ(vLink_InstallUserPacketFilter(id, takeEvery, &log), vErrNone);
    LinkCoreRef core = linkCore(id);
    ASSERT_NE(core, nullptr);
    core->filterOwnerReads = true;
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    for (int tag = 0; tag < kPackets; ++tag) {
        ASSERT_TRUE(writeReply(connection, static_cast<uint8_t>(tag)));
        // Whoever reads it, the receive thread or this owner.
        while (log.taken() <= static_cast<size_t>(tag) &&
               std::chrono::steady_clock::now() < guard) {
            receiveForFilterOwner(*core, 20);
        }
    }
    vLink_InstallUserPacketFilter(id, nullptr, nullptr);
    std::vector<uint8_t> inOrder;
    for (int tag = 0; tag < kPackets; ++tag) {
        inOrder.push_back(static_cast<uint8_t>(tag));
    }
    EXPECT_EQ(log.tags, inOrder);
    EXPECT_NE(std::find(log.threads.begin(), log.threads.end(), std::this_thread::get_id()),
              log.threads.end());
}

TEST_F(FilterOwnerRead, AStoppedLinkIsNotRead) {
    LinkCoreRef core = linkCore(id);
    ASSERT_NE(core, nullptr);
    vLink_Destroy(&id);
    EXPECT_EQ(receiveForFilterOwner(*core, 0), vErrBusy);
}

} // namespace
