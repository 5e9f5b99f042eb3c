#include "link/vLinkRecord.h"

#include <quillmark/vCommands.h>

namespace {

// The receiver's alignment states. The device answers every sync frame with a zero-length frame
// from its own address; two such answers in a row align the link.
enum SyncState : uint32_t {
    kSyncStateAligned = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

constexpr int kSyncFramesPerBurst = 6;
// How long a sync waits for the receiver to align.
constexpr auto kAlignBound = std::chrono::milliseconds(2000);
// How long a sync waits at most, once aligned, for the answers to its bursts: a device that
// answers at all has answered them by then.
constexpr auto kSettleBound = std::chrono::milliseconds(100);

bool isModuleAddress(uint8_t byte) {
    return byte != 0 && byte % 2 == 0;
}

uint8_t acceptEveryPacket(const vPacket *, const void *) {
    return 1;
}

} // namespace

void startSyncBurst(LinkCore &core) {
    core.status = linkStatusSyncing;
    core.syncState = kSyncStateStart;
    vPacket_Reset(core.receivePacket);
    const uint8_t noData = 0;
    vErr result = vErrNone;
    for (int frame = 0; frame < kSyncFramesPerBurst; ++frame) {
        result = queueFrame(core, cmdSYNC, 0, &noData);
        core.syncFramesQueued += result == vErrNone ? 1 : 0;
    }
    if (result == vErrNone) {
        core.syncState = kSyncStateByte1;
    }
}

void stepSync(LinkCore &core, uint8_t byte) {
    switch (core.syncState) {
    case kSyncStateByte1:
        if (!isModuleAddress(byte)) {
            startSyncBurst(core);
            return;
        }
        core.syncAddress = byte;
        core.syncState = kSyncStateByte2;
        return;
    case kSyncStateByte2:
        if (byte != 0) {
            core.syncState = kSyncStateStart;
            return;
        }
        ++core.syncAnswers; // a whole answer: its address and its zero length
        core.syncState = kSyncStateByte3;
        return;
    case kSyncStateByte3:
        core.syncState = byte == core.syncAddress ? kSyncStateByte4 : kSyncStateStart;
        return;
    case kSyncStateByte4:
        if (byte != 0) {
            core.syncState = kSyncStateStart;
            return;
        }
        ++core.syncAnswers;
        core.syncState = kSyncStateAligned;
        core.status = linkStatusRunning;
        core.announceProgress();
        return;
    default:
        startSyncBurst(core);
        return;
    }
}

vErr vLink_Sync(int32_t id) {
    LinkCoreRef core = linkCore(id);
    if (core == nullptr) {
        return vErrParam;
    }
    if (!core->alignOnStart) {
        // The receiver starts a burst at its next empty read; one that aligns from its start
        // has sent its burst already.
        core->status = linkStatusSyncing;
    }
    if (!core->awaitProgress(kAlignBound, [&core] { return core->status == linkStatusRunning; })) {
        return vErrNotReady;
    }
    // Every burst goes out whole, which lets the device's receiver find its frames' start again
    // too; the queues are emptied once every answer to them is in.
    core->awaitProgress(kSettleBound,
                        [&core] { return core->syncAnswers >= core->syncFramesQueued; });
    core->unsentFrames -= vPacketFifo_DrainPackets(core->outgoing, acceptEveryPacket, nullptr);
    vPacketFifo_DrainPackets(core->incoming, acceptEveryPacket, nullptr);
    return vErrNone;
}
