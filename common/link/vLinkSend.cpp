#include "link/vLinkRecord.h"
#include "packet/vPacketWellFormed.h"
#include "stream/vStreamGreeting.h"
#include "stream/vStreamPromptWrites.h"

#include <quillmark/vCommands.h>

namespace {

// Bounds each wait for a packet, so that a stop is noticed even when nothing is sent.
constexpr uint32_t kSendWaitMs = 1000;

// Writes the packet as one frame and answers the stream's result. Runs under the write mutex.
vErr writeFrame(LinkCore &core, const vPacket &packet) {
    const vErr written = vStream_Write(core.stream, &packet.address, packet.dataSize + 2u);
    logFrame(core, kPacketLogSent, packet);
    return written;
}

// Writes a packet the send thread took from the outgoing queue, and frees it. A failed write is
// not reported further: the device's reply simply does not come.
void sendQueued(LinkCore &core, vPacket *packet) {
    {
        std::lock_guard guard(core.writeMutex);
        writeFrame(core, *packet);
        --core.unsentFrames;
    }
    vPacket_Destroy(&packet);
}

} // namespace

vErr queuePacket(LinkCore &core, const vPacket *packet) {
    // Counted before it is queued, so that no caller writes past it.
    ++core.unsentFrames;
    vErr result = vPacketFifo_Put(core.outgoing, packet);
    if (result != vErrNone) {
        --core.unsentFrames;
    }
    return result;
}

vErr sendPacket(LinkCore &core, const vPacket *packet) {
    if (!isWellFormedPacket(packet)) {
        return vErrParam;
    }
    // A running link with nothing waiting to be written spares the request two thread hand-offs:
    // the caller writes it itself. Anything queued, or a write under way, keeps it behind; a
    // transport whose write may hang leaves the writing to the send thread.
    if (core.running && core.status == linkStatusRunning && vStream_HasPromptWrites(core.stream)) {
        std::unique_lock guard(core.writeMutex, std::try_to_lock);
        if (guard.owns_lock() && core.unsentFrames == 0) {
            // The caller is still here to learn that its frame did not go out, the transport
            // having given up on it (a socket's peer that takes nothing for all its retries).
            return writeFrame(core, *packet);
        }
    }
    return queuePacket(core, packet);
}

void sendLoop(LinkCore &core) {
    core.sendStarted = true;
    core.announceProgress();
    while (core.running) {
        vPacket *packet = vPacketFifo_Await(core.outgoing, kSendWaitMs);
        if (packet != nullptr) {
            sendQueued(core, packet);
        }
    }
    while (vPacket *packet = vPacketFifo_Get(core.outgoing)) {
        sendQueued(core, packet);
    }
}

vErr queueFrame(LinkCore &core, uint8_t address, uint32_t length, const uint8_t *data) {
    vPacket *packet = vPacket_CreateWithData(address, length, data);
    if (packet == nullptr) {
        return vErrMemory;
    }
    vErr result = queuePacket(core, packet);
    vPacket_Destroy(&packet);
    return result;
}

vErr queueForceRoute(LinkCore &core, uint8_t value) {
    return queueFrame(core, cmdFORCEROUTE, 1, &value);
}

void routeEveryNewConnection(LinkCore &core) {
    const uint8_t routeOn[] = {cmdFORCEROUTE, 1, 1};
    // A stream that never connects again by itself refuses; it needs no greeting.
    vStream_SetGreeting(core.stream, routeOn, sizeof routeOn);
}

vErr vLink_ForceRoute(int32_t id, uint8_t value) {
    LinkCoreRef core = linkCore(id);
    return core != nullptr ? queueForceRoute(*core, value) : vErrNotFound;
}
