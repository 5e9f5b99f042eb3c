#pragma once
// The link engine's per-link state and the steps its creators share.

#include "link/vLinkRegistry.h"
#include "packet/vPacketFifoWait.h"

#include <quillmark/vLink.h>
#include <quillmark/vLinkPacketLog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

inline constexpr uint16_t kLinkCheck = 0xCEED;

// What a caller that reads the stream itself awaits: the first packet its filter accepts goes
// straight to it, sparing the reply a round through the incoming queue.
struct ReplyClaim {
    vPacketFilter filter = nullptr;
    const void *ref = nullptr;
    // The caller's wait through the incoming queue, which has looked at every packet queued so
    // far; a packet the filter rejects is queued past it.
    vPacketFifoCursor *cursor = nullptr;
    vPacket *reply = nullptr;
};

// A filter that shares a link's packets with the others (vLink_AddPacketSubscriber).
struct PacketSubscriber {
    vLinkUserFilter filter = nullptr;
    void *ref = nullptr;
};

// Everything a link's threads touch. The threads hold their own reference, so a thread that
// outlives the bounded wait of a stop (a write stuck on a port nobody reads) still finds it
// alive, and it is freed by whoever lets go last.
struct LinkCore {
    LinkCore() = default;
    LinkCore(const LinkCore &) = delete;
    LinkCore &operator=(const LinkCore &) = delete;
    // Frees the queues, the receive packet, the packet log and the stream.
    ~LinkCore();

    // Both threads loop while it is set.
    std::atomic<bool> running{false};
    // Written by the threads and by start, stop and sync; read by everyone without a lock.
    std::atomic<linkStatus> status{linkStatusInvalid};
    uint64_t incoming = 0;
    // The incoming queue held by the callers' waits, which look at it around every reply.
    vPacketFifoHold heldIncoming;
    uint64_t outgoing = 0;
    std::atomic<bool> receiveStarted{false};
    std::atomic<bool> sendStarted{false};
    vStream *stream = nullptr;

    // Start and sync wait on this for the threads to start and the receiver to align, so that
    // they go on the moment it happens.
    std::mutex progressMutex;
    std::condition_variable progress;
    // Wakes whoever waits on the progress after a change it waits for.
    void announceProgress();
    // Waits at most `bound` for ready() to hold; answers whether it does.
    template <typename Ready> bool awaitProgress(std::chrono::milliseconds bound, Ready ready) {
        std::unique_lock lock(progressMutex);
        return progress.wait_for(lock, bound, ready);
    }

    // Set before a start that aligns at once: the receive thread sends the first sync burst as
    // it starts, instead of after its first empty read.
    bool alignOnStart = false;
    // Sync frames queued and zero-length answers taken in, so that a sync knows when every
    // answer to its bursts is in.
    std::atomic<uint32_t> syncFramesQueued{0};
    std::atomic<uint32_t> syncAnswers{0};

    // The reader role: whoever holds it reads the stream and runs the one receive path. The
    // receive thread holds it but for short spells, in which a caller awaiting a reply on a
    // stream whose reads wait a bounded time (a socket) may take it and read its reply itself.
    std::mutex readerRole;
    // Callers inside vLink_AwaitFirst now.
    std::atomic<uint32_t> awaitingCallers{0};
    // Counts the reads made by callers, so that the receive thread sees that callers still read.
    std::atomic<uint32_t> callerReads{0};
    // Set while the owner of the filters reads the stream itself for the packets they take (a
    // sharing broker's task while it awaits its device's replies): after such a packet, the
    // receive thread leaves the stream to it as to awaiting callers.
    std::atomic<bool> filterOwnerReads{false};

    // Touched by the holder of the reader role alone.
    vPacket *receivePacket = nullptr;
    uint32_t syncState = 0;
    uint8_t syncAddress = 0;
    // Set while a caller reads, for the reply it awaits.
    ReplyClaim *replyClaim = nullptr;

    // Held by whoever writes a frame to the stream, the send thread or a caller, so that frames
    // go out whole and in their order.
    std::mutex writeMutex;
    // Held by a caller while it sends a packet or a run of packets, so that no caller's packet
    // comes between the packets of a run (a byte sequence, which the device takes in order).
    std::mutex runMutex;
    // Frames in the outgoing queue, or taken from it and not yet written.
    std::atomic<uint32_t> unsentFrames{0};

    std::mutex logMutex;
    vPacketLog *log = nullptr;
    // 0 means V_PACKET_LOG_DEFAULT_SIZE.
    uint32_t logSize = 0;
    // Written under logMutex; read without it first, so that frames take no lock while no log
    // records them.
    std::atomic<bool> logEnabled{false};

    // Re-entrant, like every lock of the flat layer: the filters run under it and may install or
    // remove filters themselves, their own included.
    std::recursive_mutex filterMutex;
    vLinkUserFilter filter = nullptr;
    void *filterRef = nullptr;
    // In the order they were added. One removed while the filters run is left with a null filter
    // until they are done.
    std::vector<PacketSubscriber> subscribers;
    // Set while a packet is offered to the filters.
    bool offering = false;
    // Written under filterMutex; read without it first, so that packets take no lock while no
    // filter is installed.
    std::atomic<bool> anyFilter{false};
};
using LinkCoreRef = std::shared_ptr<LinkCore>;

// One of a link's two threads, with the signal it gives when its loop has ended.
struct LinkThread {
    std::thread thread;
    std::future<void> finished;

    bool exists() const { return thread.joinable(); }
    // True when no thread is left that still works on its link.
    bool gone() const;
};

// Owned by the link's registry entry; made by the creators, freed by vLink_Destroy.
struct vLinkRecord {
    uint16_t check = 0;
    int32_t id = 0;
    LinkThread receiveThread;
    LinkThread sendThread;

    // The state in use now; a reset replaces it.
    LinkCoreRef core() const;
    void replaceCore(LinkCoreRef core);

  private:
    mutable std::mutex coreMutex_;
    LinkCoreRef core_;
};

// The live record of the link with this id, or null; the entry comes along when asked for.
vLinkRecord *linkRecord(int32_t id, vLinkEntryRef *entry = nullptr);
// The current state of the link with this id, or null.
LinkCoreRef linkCore(int32_t id);
// Makes every thread look its links up again: a link's state was replaced, or the link left the
// registry.
void forgetLinkLookups();

// Gives the record fresh state on `stream` (which may be null): new queues, a new receive
// packet, no packet log and no user filter. vErrResource when a queue cannot be made.
vErr vLink_Init(int32_t id, vStream *stream);
// Starts both threads and waits for the receiver, then queues the route frame. A start that
// aligns has the receiver send its first sync burst at once; vLink_Sync awaits the alignment.
vErr vLink_Start(int32_t id, bool align = false);
// Stops both threads within their bounded waits.
void vLink_Stop(vLinkRecord *link);
// Makes the receiver regain alignment (or awaits the alignment an aligning start began), then
// empties both queues once every answer to the sync bursts is in (or a bound has passed), so
// that none is left for the callers.
vErr vLink_Sync(int32_t id);
// queueForceRoute on the link with this id; vErrNotFound when the id names no link.
vErr vLink_ForceRoute(int32_t id, uint8_t value);

// A new USB link for a broker to share, made while vLink_CreateServer holds the USB opening
// lock; 0 with vErrBusy when the device is open already.
int32_t vLink_CreateUSBToShare(uint32_t serialNumber);

// True for the transports whose stream can be made again from a registry entry alone: USB, TCP/IP
// and vEther.
bool vLink_CanRemakeStream(linkType transport);
// Makes the stream of the entry's transport and key again: vErrParam for a transport whose
// stream cannot be made from the entry alone (serial, a caller's stream).
vErr vLink_RemakeStream(const vLinkEntry &entry, vStream **stream);

// Queues a copy of the packet for the send thread.
vErr queuePacket(LinkCore &core, const vPacket *packet);
// A caller's packet: written at once on the caller's thread when the link runs, its stream's
// writes are prompt and nothing waits to be written before it, else queued for the send thread.
// vErrParam for a malformed packet; a frame the caller wrote answers the write's failure.
vErr sendPacket(LinkCore &core, const vPacket *packet);
// Queues a frame built from the given bytes on the link's outgoing queue.
vErr queueFrame(LinkCore &core, uint8_t address, uint32_t length, const uint8_t *data);
// Queues the link-control frame [cmdFORCEROUTE, 1, value]: 1 when a link starts, 0 when it stops.
vErr queueForceRoute(LinkCore &core, uint8_t value);
// Has a stream that connects again by itself (a socket) open each new connection with the route
// frame a starting link sends, so that the device routes to it as it did to the first.
void routeEveryNewConnection(LinkCore &core);
// Offers a complete packet to the user filter and then to every subscriber; true when any of them
// consumed it.
bool consumedByFilters(LinkCore &core, const vPacket &packet);
// Removes the user filter and every subscriber, after a filter running on another thread ends.
void removeAllFilters(LinkCore &core);
// Records a whole frame in the packet log while it is enabled.
void logFrame(LinkCore &core, uint8_t kind, const vPacket &packet);

// The threads' loops.
void receiveLoop(LinkCore &core);
// One read by a caller that holds the reader role, waiting at most timeoutMs (and no longer than
// the receive thread would), through the receive thread's own path. The first packet it brings
// that the claim's filter accepts goes to claim->reply; the others are queued.
void receiveAsCaller(LinkCore &core, uint32_t timeoutMs, ReplyClaim *claim);
// One read by the owner of the filters, through the receive thread's own path, when the link runs
// aligned and the reader role is free: vErrBusy when it is not, else the read's answer (vErrNone
// when bytes came, vErrNotReady when none came within timeoutMs).
vErr receiveForFilterOwner(LinkCore &core, uint32_t timeoutMs);
void sendLoop(LinkCore &core);

// The receive thread's alignment: a sync burst, and one received byte fed to the state machine.
void startSyncBurst(LinkCore &core);
void stepSync(LinkCore &core, uint8_t byte);
