#pragma once
#include <quillmark/Link.h>
#include <quillmark/vLink.h>
#include <quillmark/vLogger.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Veltrona::Quillmark {

// The latest state of one stream, and where its packets go.
struct StreamEntry {
    // A sample arrived since the value was last read.
    bool fresh = false;
    StreamCallback callback;
    void *ref = nullptr;
    uint32_t value = 0;
    // Tells this entry's callback from those registered for its key before it, whose deliveries
    // still waiting in the ring are dropped.
    uint64_t registration = 0;
};

// One packet on its way through the ring, with the entry and the registration it was made for.
struct StreamDelivery {
    asyncPacket packet;
    uint64_t key = 0;
    uint64_t registration = 0;
};

// The registration whose callback the stream worker runs now, so that a caller that retired
// callbacks can wait until none of them runs. Shared with the worker, which outlives the state
// when a callback releases its own Link.
struct RunningCallback {
    std::mutex mutex;
    std::condition_variable ended;
    // 0 while no callback runs.
    uint64_t registration = 0;
};

// Everything a Link object refers to. Objects made equal by assignment share one; the last of
// them to go releases it, and with it the engine link.
struct Link::State {
    State(const char *name);
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // The engine link in use, 0 when not connected.
    std::atomic<int32_t> linkId{0};

    // Guards the specifier and the configuration.
    std::mutex settingsMutex;
    std::optional<linkSpec> specifier;
    vEtherConfig config;

    // Guards the packet logger.
    std::mutex packetLogMutex;
    // Writes the packet log into a file; null until the log is first enabled.
    vLoggerHandle packetLogger = nullptr;
    // The link id the packet logger was made for.
    int32_t packetLoggerLinkId = 0;

    // Streaming. The table and its entries are touched only under streamMutex; the ring is
    // filled by the stream filter (under streamMutex) and emptied by the worker.
    std::mutex streamMutex;
    // Serialises subscribing and unsubscribing the filter and starting and stopping the worker.
    // Never held while the worker is joined, so a callback may register streams itself.
    std::mutex machineryMutex;
    std::map<uint64_t, StreamEntry> streams;
    // The number of the latest registration; under streamMutex.
    uint64_t lastRegistration = 0;
    // The engine link the stream filter is subscribed to, 0 when none; under machineryMutex.
    int32_t subscribedLinkId = 0;
    std::thread streamWorker;
    LocklessQueue_SPSC<StreamDelivery, kStreamQueueCapacity> asyncQueue;
    std::promise<void> stopSignal;
    std::shared_ptr<RunningCallback> runningCallback = std::make_shared<RunningCallback>();
    std::atomic<uint64_t> droppedDeliveries{0};

    std::string name;
};

// The longest name a Link keeps.
inline constexpr size_t kLinkNameMax = 1024;
// The wait for an ordinary reply.
inline constexpr uint32_t kReplyWaitMs = V_LINK_REPLY_WAIT_MS;

// True for an even, nonzero module address.
inline bool isModuleAddress(uint8_t module) {
    return module != 0 && module % 2 == 0;
}

// Empties the stream table and stops the stream machinery: the filter and the worker.
void stopStreaming(Link::State &state);
// Gives up the Link's use of its engine link, after the streams and the packet-log writer that
// refer to it.
void releaseEngineLink(Link::State &state);

// Copies taken under settingsMutex.
std::optional<linkSpec> specifierOf(Link::State &state);
vEtherConfig configOf(Link::State &state);

// Queues one packet of `length` data bytes to `module` on the link.
vErr queuePacket(int32_t linkId, uint8_t module, uint32_t length, const uint8_t *data);

// Refuses traffic early: vErrConnection without a running link, vErrPacket for an address that
// names no module.
vErr trafficAllowed(const Link &link, uint8_t module);

// Slot and factory replies flag an error in bit 7 of data[1] and carry its code at `codeAt`; a
// reply too short to carry one reads as vErrUnknown.
inline constexpr uint8_t kReplyErrorFlag = 0x80;
inline bool isErrorReply(const vPacket &reply) {
    return reply.data[1] & kReplyErrorFlag;
}
inline vErr replyErrorCode(const vPacket &reply, uint8_t codeAt) {
    return reply.dataSize > codeAt ? static_cast<vErr>(reply.data[codeAt]) : vErrUnknown;
}

struct PacketRelease {
    void operator()(vPacket *packet) const { vPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<vPacket, PacketRelease>;

// Queues `request` to the module and waits up to waitMs for the first incoming packet that
// `filter` accepts; null when the request could not be queued or no reply came.
OwnedPacket exchange(int32_t linkId, uint8_t module, const std::vector<uint8_t> &request,
                     vPacketFilter filter, const void *ref, uint32_t waitMs);

} // namespace Veltrona::Quillmark
