#pragma once
// The queue operations the link engine builds its waits on, beyond the exported ones.

#include <quillmark/vPacketFifo.h>

#include <cstdint>
#include <memory>

// How far a filtered wait has come through a queue: every packet up to lastExamined has been
// offered to the filter. A wait made of several calls keeps one cursor, so that each packet is
// offered once in the whole wait.
struct vPacketFifoCursor {
    bool started = false;
    uint32_t lastExamined = 0;
};

// A queue held by its user, who finds it by its handle once instead of on every look: a link's
// callers look at theirs around every reply. It stays valid, empty and inactive, once the handle
// is destroyed.
struct PacketFifo;
using vPacketFifoHold = std::shared_ptr<PacketFifo>;
// The queue with this handle, or null.
vPacketFifoHold vPacketFifo_Hold(uint64_t handle);

// vPacketFifo_AwaitFirst on a held queue that goes on from the cursor (a cursor not yet started
// begins at the oldest queued packet) and leaves it where it stopped, and that also ends, with
// null, at the first wake that brings no accepted packet (another packet put, or
// vPacketFifo_Wake): a waiter with other work to look at between packets gets back to it.
vPacket *vPacketFifo_AwaitFirstUntilWake(const vPacketFifoHold &fifo, vPacketFilter filter,
                                         const void *ref, uint32_t timeoutMs,
                                         vPacketFifoCursor *cursor);
// vPacketFifo_Put for a waiter that has offered the packet to its filter already, which it
// rejected: a cursor that has examined every queued packet moves past this one too, so that the
// wait does not offer it again.
vErr vPacketFifo_PutPastCursor(uint64_t handle, const vPacket *packet, vPacketFifoCursor *cursor);
// Wakes every wait on the queue, which looks at the queue again.
void vPacketFifo_Wake(uint64_t handle);

// Ends the vPacketFifo_Await waiting on the queue now, or else the next one, at once: a thread
// waiting for packets looks at its stop flag now instead of at the end of its wait.
void vPacketFifo_Interrupt(uint64_t handle);
