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
// How long a sync waits at most for the answers to its bursts: ever since alignment, a device
// that answers at all has answered them within it.
constexpr auto kSettleBound = std::chrono::milliseconds(100);

bool isModuleAddress(uint8_t byte) {
    return byte != 0 && byte % 2 == 0;
}

uint8_t acceptEveryPacket(const vPacket *, const void *) {
    return 1;
}

uint8_t isSyncFrame(const vPacket *packet, const void *) {
    return packet->address == cmdSYNC && packet->dataSize == 0;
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
    if (!core->awaitProgress(kAlignBound, [&core] { return core->status == linkStatusRunning; })) {
        return vErrNotReady;
    }
    // Sync frames still queued are never sent, so no answer to them is awaited.
    const uint32_t unsent = vPacketFifo_DrainPackets(core->outgoing, isSyncFrame, nullptr);
    const uint32_t dropped = vPacketFifo_DrainPackets(core->outgoing, acceptEveryPacket, nullptr);
    core->unsentFrames -= unsent + dropped;
    const uint32_t awaited = core->syncFramesQueued - unsent;
    core->awaitProgress(kSettleBound, [&core, awaited] { return core->syncAnswers >= awaited; });
    vPacketFifo_DrainPackets(core->incoming, acceptEveryPacket, nullptr);
    return vErrNone;
}
