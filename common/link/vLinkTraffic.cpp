#include "link/vLinkRecord.h"
#include "packet/vPacketFifoWait.h"
#include "stream/vStreamReadSome.h"

#include <algorithm>

namespace {

// Each wait on the queue of vLink_AwaitFirst is cut into slices of this length, so that a link that
// stops running meanwhile ends the wait soon instead of at its deadline. One cursor runs through
// all slices, so the filter still sees each packet once.
constexpr auto kAwaitSlice = std::chrono::milliseconds(50);

uint64_t incomingQueue(int32_t id) {
    LinkCoreRef core = linkCore(id);
    return core != nullptr ? core->incoming : 0;
}

bool runsAligned(const LinkCore &core) {
    return core.running && core.status == linkStatusRunning;
}

// Counts the caller among those awaiting a reply while it waits. One that leaves while others
// still wait wakes them, so that one asleep on the queue takes up the reading it may have left.
class AwaitingCaller {
  public:
    explicit AwaitingCaller(LinkCore &core) : core_(core) { ++core_.awaitingCallers; }
    ~AwaitingCaller() {
        if (--core_.awaitingCallers > 0) {
            vPacketFifo_Wake(core_.incoming);
        }
    }
    AwaitingCaller(const AwaitingCaller &) = delete;
    AwaitingCaller &operator=(const AwaitingCaller &) = delete;

  private:
    LinkCore &core_;
};

// The reply when it is queued already, else one read of the stream by the caller, which holds
// the reader role, and the reply when that read brought it. The packets of the read that the
// filter rejects are queued behind the cursor, which the filter sees each packet once through:
// only the holder of the role queues packets.
vPacket *readForReply(LinkCore &core, vPacketFilter filter, const void *ref, uint32_t timeoutMs,
                      vPacketFifoCursor *cursor) {
    vPacket *found = vPacketFifo_AwaitFirstUntilWake(core.heldIncoming, filter, ref, 0, cursor);
    if (found == nullptr && timeoutMs > 0) {
        ReplyClaim claim{filter, ref, cursor};
        receiveAsCaller(core, timeoutMs, &claim);
        found = claim.reply;
    }
    return found;
}

} // namespace

linkStatus vLink_GetStatus(int32_t id) {
    LinkCoreRef core = linkCore(id);
    return core != nullptr ? core->status.load() : linkStatusInvalid;
}

vErr vLink_PutPacket(int32_t id, const vPacket *packet) {
    return vLink_PutPackets(id, &packet, 1);
}

vErr vLink_PutPackets(int32_t id, const vPacket *const *packets, uint32_t count) {
    LinkCoreRef core = linkCore(id);
    if (core == nullptr || (packets == nullptr && count > 0)) {
        return vErrParam;
    }
    std::lock_guard run(core->runMutex);
    for (uint32_t at = 0; at < count; ++at) {
        if (vErr sent = sendPacket(*core, packets[at]); sent != vErrNone) {
            return sent;
        }
    }
    return vErrNone;
}

vPacket *vLink_GetPacket(int32_t id) {
    return vPacketFifo_Get(incomingQueue(id));
}

vPacket *vLink_AwaitPacket(int32_t id, uint32_t timeoutMs) {
    return vPacketFifo_Await(incomingQueue(id), timeoutMs);
}

vPacket *vLink_GetFirst(int32_t id, vPacketFilter filter, const void *ref) {
    return vPacketFifo_GetFirst(incomingQueue(id), filter, ref);
}

uint32_t vLink_DrainPackets(int32_t id, vPacketFilter filter, const void *ref) {
    return vPacketFifo_DrainPackets(incomingQueue(id), filter, ref);
}

vPacket *vLink_AwaitFirst(int32_t id, vPacketFilter filter, const void *ref, uint32_t timeoutMs) {
    LinkCoreRef core = linkCore(id);
    if (core == nullptr) {
        return nullptr;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const bool mayRead = vStream_HasReadSome(core->stream);
    AwaitingCaller awaiting(*core);
    vPacket *found = nullptr;
    vPacketFifoCursor cursor;
    // The first look has the whole wait before it: no clock is read for it.
    auto left = std::chrono::milliseconds(timeoutMs);
    // Looks at least once, so that a wait of 0 still finds a reply that is already queued.
    while (found == nullptr && runsAligned(*core)) {
        std::unique_lock role(core->readerRole, std::defer_lock);
        if (mayRead && role.try_lock()) {
            found = readForReply(*core, filter, ref, static_cast<uint32_t>(left.count()), &cursor);
        } else {
            const auto slice = std::min(left, std::chrono::milliseconds(kAwaitSlice));
            found = vPacketFifo_AwaitFirstUntilWake(core->heldIncoming, filter, ref,
                                                    static_cast<uint32_t>(slice.count()), &cursor);
        }
        if (left.count() == 0) {
            break;
        }
        left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                     std::chrono::milliseconds(0));
    }
    return found;
}
