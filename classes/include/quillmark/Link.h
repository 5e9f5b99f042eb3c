#pragma once
#include <quillmark/LocklessQueue_SPSC.h>
#include <quillmark/vDiscovery.h>
#include <quillmark/vErr.h>
#include <quillmark/vLinkSpec.h>
#include <quillmark/vPacket.h>
#include <quillmark/vPacketFifo.h>
#include <quillmark/vStreamKey.h>
#include <quillmark/vStreamPacket.h>
#include <quillmark/vUei.h>

#include <bit>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace Veltrona::Quillmark {

using ::StreamStatusEntry;
using Veltrona::StreamCallback;

// 127.0.0.1 as an IPv4 address in network byte order.
inline constexpr uint32_t kLoopbackInterface =
    std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

// How a Link shares its device with other processes through a broker. Passed by value.
struct vEtherConfig {
    // A USB device is opened shared through a broker; a broker client spec may be used at all.
    uint8_t enabled = 1;
    // discoverAndConnect tries the other of USB and vEther when its first attempt fails.
    uint8_t fallback = 1;
    // The broker listens on the loopback address only.
    uint8_t localOnly = 1;
    // The broker's port; 0 lets the broker choose, and the chosen port is written back.
    uint16_t port = 0;
    // The broker's interface (IPv4, network byte order); written back with the one used.
    uint32_t networkInterface = kLoopbackInterface;
};

// One connection to a device: how to reach it, how to share it, and typed traffic on the
// engine link it opens. Every member answers a vErr (getStatus a linkStatus) and none throws.
// Members may be called from any thread.
//
// Assignment makes both objects refer to one connection state; the last of them to go releases
// it.
class QM_CLASS_API Link {
  public:
    Link();
    explicit Link(const char *name);
    Link(const linkSpec &specifier, const char *name);
    Link(const Link &other);
    Link &operator=(const Link &other);
    ~Link();

    // ---- identity and settings ----

    const char *getName() const;
    // vErrNotFound when no specifier is set.
    vErr getLinkSpecifier(linkSpec *spec) const;
    // vErrBusy while the link runs.
    vErr setLinkSpecifier(const linkSpec &spec);
    vErr getConfig(vEtherConfig *config) const;
    // vErrMode while the link runs.
    vErr setConfig(vEtherConfig config);

    // ---- discovery ----

    // Calls callback(spec, &found, ref) for each device of `type` until it returns false;
    // vErrNotFound when no call set found.
    static vErr sDiscover(linkType type, vDiscoveryCallback callback, void *ref,
                          uint32_t networkInterface);
    // Appends every device of `type` to the list; vErrNotFound when there is none.
    static vErr sDiscover(linkType type, std::list<linkSpec> *list, uint32_t networkInterface = 0);
    // The callback of the list search: appends spec to the std::list<linkSpec> at `list`.
    static bool sFindAll(const linkSpec *spec, bool *found, void *list);

    // ---- connection ----

    // Finds the device with this serial number (with 0: the first of `model`, any when 0), then
    // connects to it; with fallback set, USB and vEther stand in for each other.
    vErr discoverAndConnect(linkType type, uint32_t serialNumber, uint32_t model = 0);
    // Opens the engine link the specifier describes and waits until it runs.
    vErr connect();
    // Adds a use of other's engine link for this object's specifier, which names the same
    // device (or the routing device in front of it).
    vErr connectThroughLinkModule(const Link &other);
    bool isConnected() const;
    linkStatus getStatus() const;
    // The engine link id in use; 0 when none is held.
    int32_t getLinkId() const;
    // Releases this object's use of the engine link; always vErrNone.
    vErr disconnect();
    // Restarts the engine link, if one is held; always vErrNone.
    vErr reset();
    // The address of the module at the far end of the link (0 when it does not answer).
    vErr getModuleAddress(uint8_t *address);

    // ---- traffic: all need a running link and an even, nonzero module address ----

    // One packet, or a run of packets for a byte sequence.
    vErr sendUEI(const uei &request);
    // Addressed to a subindex of the entity, which goes before the value.
    vErr sendUEI(const uei &request, uint8_t subindex);
    // Waits up to 1000 ms for the reply to the module, command, option and index the caller put
    // in *reply, with the UEI reply filter, or with `filter`, which writes the reply into
    // *reply.
    vErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei *reply);
    vErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei *reply,
                    vPacketFilter filter);
    // Discards every queued reply that the UEI reply filter accepts for these values.
    vErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    // Queues [command, data...] to the module; vErrParam above 27 bytes of data.
    vErr sendPacket(uint8_t module, uint8_t command, uint32_t length, const uint8_t *data);
    // Waits up to 1000 ms for the first packet whose first *length data bytes equal `match`
    // (any packet for 0), copies its data into buffer (room for 28 bytes) and its data size
    // into *length.
    vErr receivePacket(uint8_t module, const uint8_t *match, uint32_t *length, uint8_t *buffer);
    // The UEI reply filter: ref is the uei to match and to write the reply into.
    static uint8_t sUEIReplyFilter(const vPacket *packet, const void *ref);

    // ---- packet log ----

    // Records the link's traffic into the file at `path` through a logger of its own.
    vErr enablePacketLog(const char *path);
    // Stops recording; vErrParam when no log was ever enabled.
    vErr disablePacketLog();

    // ---- stream packets and keys ----

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    static bool isStreamPacket(const vPacket *packet);
    static bool isStreamSample(const vPacket *packet);
    static bool getStreamPacketType(const vPacket *packet, STREAM_PACKET *kind);
    static bool isSubindexType(STREAM_PACKET kind);
    static vErr getStreamSample(const vPacket *packet, uint64_t *timestamp, uint32_t *value,
                                uint8_t *subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t *upper, uint32_t *lower);

    // ---- store slots and factory data ----

    vErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t *capacity);
    vErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t *size);
    // Replaces the slot's contents with `length` bytes.
    vErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t *data,
                       uint32_t length);
    // Reads the slot into buffer; vErrOverrun, with the first `capacity` bytes read, when the
    // slot holds more.
    vErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t *buffer,
                         uint32_t capacity, uint32_t *count);
    // Reads factory data of `kind` (0..15); the buffer must be at least one byte larger than
    // the data.
    vErr getFactoryData(uint8_t module, uint8_t kind, uint8_t *buffer, uint32_t capacity,
                        uint32_t *count);
    vErr setFactoryData(uint8_t module, uint8_t kind, const uint8_t *data, uint32_t length);

    // ---- streaming ----

    // Asks the device to start (or stop) streaming and keeps a table entry for the stream,
    // keyed with subindex STREAM_WILDCARD; command, option and index may be STREAM_WILDCARD.
    // Every stream packet that matches reaches `callback` on the link's stream worker thread.
    // Other Links on the same engine link (a router's, or a routed module's) keep their own
    // streams. Once this returns, a callback it replaced or removed is called no more: a call
    // of it that is running ends first, unless this is called from that very callback.
    vErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, StreamCallback callback, void *ref);
    vErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Whether the module streams at all: *enabled receives the device's answer.
    vErr isLinkStreaming(uint8_t module, uint8_t *enabled);
    // The last value of the stream: vErrNone when it is fresh (it then is no more),
    // vErrStreamStale when it was read before, vErrNotFound for a stream never seen.
    vErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t *value);
    // Every key in the stream table matched element by element, STREAM_WILDCARD matching all.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex);
    // For callers built against the form with a lock flag: the table is always read under its
    // lock, and the flag is not looked at.
    [[deprecated("leave out the flag")]] std::vector<uint64_t>
    filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, bool lock);
    // The concrete streams among the matching keys with their last values; vErrSize when more
    // than `capacity` exist (the first `capacity` are written).
    vErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry *entries, uint32_t capacity,
                         uint32_t *count);
    // Subscribed to the engine link's packets while any stream is registered (see
    // vLink_AddPacketSubscriber); ref is the Link's state. True when the packet was a stream
    // packet, which it then consumes.
    static uint8_t linkStreamFilter(const vPacket *packet, void *ref);

    // Ring between the receive thread and the stream worker.
    static constexpr uint16_t kStreamQueueCapacity = 500;
    // The deliveries dropped so far because the ring was full.
    uint64_t getDroppedStreamDeliveries() const;

    struct State;

  private:
    std::shared_ptr<State> state;
};

} // namespace Veltrona::Quillmark
