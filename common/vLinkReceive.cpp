#include "vLinkRecord.h"
#include "vStreamReadSome.h"

#include <quillmark/vCommands.h>

namespace {

// How long a read waits for the transport before it counts as empty. Short enough that a stop
// is noticed quickly, long enough that an idle link sleeps instead of spinning.
constexpr uint32_t kEmptyReadWaitMs = 20;
constexpr auto kPauseAfterReadError = std::chrono::milliseconds(100);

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

bool consumedByUserFilter(LinkCore &core, const vPacket &packet) {
    if (!core.filterInstalled) {
        return false;
    }
    std::lock_guard guard(core.filterMutex);
    return core.filter != nullptr && core.filter(&packet, core.filterRef);
}

// Offers a complete packet to the user filter, answers a heartbeat, or files it in the incoming
// queue; the answer is the queue's.
vErr handlePacket(LinkCore &core) {
    const vPacket &packet = *core.receivePacket;
    logFrame(core, kPacketLogReceived, packet);
    vErr result = vErrNone;
    if (!consumedByUserFilter(core, packet)) {
        if (isHeartbeat(packet)) {
            answerHeartbeat(core, packet);
        } else {
            result = vPacketFifo_Put(core.incoming, &packet);
        }
    }
    vPacket_Reset(core.receivePacket);
    return result;
}

void assembleByte(LinkCore &core, uint8_t byte) {
    if (vPacket_AddByte(core.receivePacket, byte) != vErrNone) {
        startSyncBurst(core);
        return;
    }
    if (vPacket_IsComplete(core.receivePacket) && handlePacket(core) != vErrNone) {
        core.status = linkStatusError;
    }
}

// Feeds one received byte to the alignment while syncing, else to the frame being assembled.
void takeByte(LinkCore &core, uint8_t byte) {
    if (core.status == linkStatusSyncing) {
        stepSync(core, byte);
    } else {
        assembleByte(core, byte);
    }
}

} // namespace

void receiveLoop(LinkCore &core) {
    core.syncAddress = 1;
    core.receiveStarted = true;
    core.status = linkStatusRunning;
    core.syncState = 0;
    uint8_t bytes[kReadChunk];
    while (core.running) {
        uint32_t count = 0;
        vErr result = vStream_ReadSome(core.stream, bytes, kReadChunk, &count, kEmptyReadWaitMs);
        if (result != vErrNone && result != vErrNotReady) {
            core.status = linkStatusIOError;
            std::this_thread::sleep_for(kPauseAfterReadError);
            continue;
        }
        linkStatus failed = linkStatusIOError;
        if (core.status.compare_exchange_strong(failed, linkStatusRunning)) {
            // The stream works again (a socket stream that found its peer back, say), and a
            // frame cut off by the failure is not continued with the bytes that follow.
            vPacket_Reset(core.receivePacket);
        }
        if (result == vErrNotReady && core.status == linkStatusSyncing) {
            startSyncBurst(core);
        }
        for (uint32_t index = 0; index < count; ++index) {
            takeByte(core, bytes[index]);
        }
    }
    // A stopped link starts its next run on a fresh frame.
    vPacket_Reset(core.receivePacket);
}
