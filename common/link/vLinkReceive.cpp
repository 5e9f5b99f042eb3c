#include "link/vLinkRecord.h"
#include "stream/vStreamReadSome.h"

#include <quillmark/vCommands.h>

#include <algorithm>

namespace {

// How long a read waits for the transport before it counts as empty. Short enough that a stop
// is noticed quickly, long enough that an idle link sleeps instead of spinning.
constexpr uint32_t kEmptyReadWaitMs = 20;
constexpr auto kPauseAfterReadError = std::chrono::milliseconds(100);

// After the receive thread has handed a packet to an awaiting caller, it leaves the stream alone
// for this long, and for as long again while callers read it meanwhile: a caller in lockstep with
// its device then reads each reply itself, which spares a thread wake and a context switch per
// reply. Short, because heartbeats and unsolicited packets that come while callers pause wait
// this long at most.
constexpr auto kReaderGrace = std::chrono::milliseconds(3);

// Bytes taken from the stream in one read: what a socket stream holds at most.
constexpr uint32_t kReadChunk = 512;

bool isHeartbeat(const vPacket &packet) {
    return packet.dataSize == 2 && packet.data[0] == cmdHB;
}

vErr answerHeartbeat(LinkCore &core, const vPacket &heartbeat) {
    const uint8_t answer[] = {cmdHB,
                              static_cast<uint8_t>(heartbeat.data[1] + kHeartbeatAnswerOffset)};
    return queueFrame(core, heartbeat.address, sizeof answer, answer);
}

// Where the packets of one read went.
struct Delivery {
    bool queued = false;
    bool filtered = false;
};

// Hands the packet to a reading caller that awaits it, else files it in the incoming queue,
// which the delivery tells.
vErr fileIncoming(LinkCore &core, const vPacket &packet, Delivery *delivery) {
    ReplyClaim *claim = core.replyClaim;
    if (claim == nullptr || claim->reply != nullptr) {
        delivery->queued = true;
        return vPacketFifo_Put(core.incoming, &packet);
    }
    if (!claim->filter(&packet, claim->ref)) {
        delivery->queued = true;
        return vPacketFifo_PutPastCursor(core.incoming, &packet, claim->cursor);
    }
    claim->reply = vPacket_Copy(&packet);
    return claim->reply != nullptr ? vErrNone : vErrMemory;
}

// Offers a complete packet to the filters, answers a heartbeat, or files it for the callers; the
// answer is the filing's.
vErr handlePacket(LinkCore &core, Delivery *delivery) {
    const vPacket &packet = *core.receivePacket;
    logFrame(core, kPacketLogReceived, packet);
    vErr result = vErrNone;
    if (consumedByFilters(core, packet)) {
        delivery->filtered = true;
    } else if (isHeartbeat(packet)) {
        answerHeartbeat(core, packet);
    } else {
        result = fileIncoming(core, packet, delivery);
    }
    if (packet.dataSize == 0) {
        // Perhaps the answer to a sync frame, counted once it is queued, so that a sync that
        // has all its answers drains this one too.
        ++core.syncAnswers;
        core.announceProgress();
    }
    vPacket_Reset(core.receivePacket);
    return result;
}

void assembleByte(LinkCore &core, uint8_t byte, Delivery *delivery) {
    if (vPacket_AddByte(core.receivePacket, byte) != vErrNone) {
        startSyncBurst(core);
        return;
    }
    if (vPacket_IsComplete(core.receivePacket) && handlePacket(core, delivery) != vErrNone) {
        core.status = linkStatusError;
    }
}

// Feeds one received byte to the alignment while syncing, else to the frame being assembled.
void takeByte(LinkCore &core, uint8_t byte, Delivery *delivery) {
    if (core.status == linkStatusSyncing) {
        stepSync(core, byte);
    } else {
        assembleByte(core, byte, delivery);
    }
}

// The one receive path, for whoever holds the reader role: reads what the stream holds, waiting
// at most waitMs, and takes every byte in. The answer is the read's; *delivery tells where its
// packets went.
vErr receiveOnce(LinkCore &core, uint32_t waitMs, Delivery *delivery) {
    uint8_t bytes[kReadChunk];
    uint32_t count = 0;
    vErr result = vStream_ReadSome(core.stream, bytes, kReadChunk, &count, waitMs);
    if (result != vErrNone && result != vErrNotReady) {
        core.status = linkStatusIOError;
        return result;
    }
    linkStatus failed = linkStatusIOError;
    // Looked at first, so that a read on a working stream costs no locked exchange.
    if (core.status == failed && core.status.compare_exchange_strong(failed, linkStatusRunning)) {
        // The stream works again (a socket stream that found its peer back, say), and a
        // frame cut off by the failure is not continued with the bytes that follow.
        vPacket_Reset(core.receivePacket);
    }
    if (result == vErrNotReady && core.status == linkStatusSyncing) {
        startSyncBurst(core);
    }
    for (uint32_t index = 0; index < count; ++index) {
        takeByte(core, bytes[index], delivery);
    }
    return result;
}

// True when a thread that reads the stream itself awaits what the read brought: a caller awaiting
// a reply that went to the queue, or the owner of the filters that took a packet.
bool awaitedByAReader(const LinkCore &core, const Delivery &delivery) {
    return (delivery.queued && core.awaitingCallers > 0) ||
           (delivery.filtered && core.filterOwnerReads);
}

// One read by a thread other than the receive thread, which holds the reader role; the first
// packet that the claim (if any) awaits goes to it.
vErr receiveAsOther(LinkCore &core, uint32_t timeoutMs, ReplyClaim *claim) {
    Delivery delivery;
    // Counted by the holder of the reader role alone, so a store does without a locked increment.
    core.callerReads.store(core.callerReads.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
    core.replyClaim = claim;
    const vErr result = receiveOnce(core, std::min(timeoutMs, kEmptyReadWaitMs), &delivery);
    core.replyClaim = nullptr;
    return result;
}

// Leaves the stream to the callers (or the filters' owner) while they read it, after a packet went
// to one that awaits it.
void leaveReadingToCallers(LinkCore &core) {
    uint32_t seen = core.callerReads;
    for (;;) {
        // Cut short by a stop, like every other wait of the thread.
        core.awaitProgress(kReaderGrace, [&core] { return !core.running; });
        const uint32_t now = core.callerReads;
        if (!core.running || now == seen) {
            return;
        }
        seen = now;
    }
}

} // namespace

void receiveLoop(LinkCore &core) {
    {
        std::lock_guard role(core.readerRole);
        core.syncAddress = 1;
        core.syncState = 0;
        if (core.alignOnStart) {
            startSyncBurst(core);
        }
    }
    core.receiveStarted = true;
    if (!core.alignOnStart) {
        core.status = linkStatusRunning;
    }
    core.announceProgress();
    while (core.running) {
        Delivery delivery;
        vErr result;
        {
            std::lock_guard role(core.readerRole);
            result = receiveOnce(core, kEmptyReadWaitMs, &delivery);
        }
        if (result != vErrNone && result != vErrNotReady) {
            // Cut short by a stop, which need not sit the pause out.
            core.awaitProgress(kPauseAfterReadError, [&core] { return !core.running; });
        } else if (awaitedByAReader(core, delivery) && vStream_HasReadSome(core.stream)) {
            // Only a stream that others may read is left to them: any other would sit unread.
            leaveReadingToCallers(core);
        }
    }
    // A stopped link starts its next run on a fresh frame.
    std::lock_guard role(core.readerRole);
    vPacket_Reset(core.receivePacket);
}

void receiveAsCaller(LinkCore &core, uint32_t timeoutMs, ReplyClaim *claim) {
    receiveAsOther(core, timeoutMs, claim);
}

vErr receiveForFilterOwner(LinkCore &core, uint32_t timeoutMs) {
    std::unique_lock role(core.readerRole, std::try_to_lock);
    // Checked under the role, so that no read starts after a stop.
    if (!role.owns_lock() || !core.running || core.status != linkStatusRunning ||
        !vStream_HasReadSome(core.stream)) {
        return vErrBusy;
    }
    return receiveAsOther(core, timeoutMs, nullptr);
}
