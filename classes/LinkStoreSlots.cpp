#include "LinkState.h"

#include <quillmark/vCommands.h>

#include <algorithm>
#include <numeric>

namespace Veltrona::Quillmark {

namespace {

// Sub-commands of the slot protocol; a reply repeats its request's, with kReplyErrorFlag set when
// it reports an error.
enum : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};

// Value bytes one read or write packet carries.
constexpr uint32_t kSlotChunk = 25;
// Opening a slot may take the device a while (it may have to erase).
constexpr uint32_t kSlotOpenWaitMs = V_LINK_SLOT_OPEN_WAIT_MS;

// What a slot reply must repeat of its request: the store and slot (sub-commands 1 to 4) or
// the handle (the others).
struct SlotRequest {
    uint8_t subCommand;
    uint8_t first;
    uint8_t second;
};

bool namesStoreAndSlot(uint8_t subCommand) {
    return subCommand <= kSlotOpenWrite;
}

uint8_t isSlotReply(const vPacket *packet, const void *ref) {
    const auto &request = *static_cast<const SlotRequest *>(ref);
    const bool bySlot = namesStoreAndSlot(request.subCommand);
    // A read reply with no bytes left is [4, 6, handle]: three bytes.
    const uint8_t shortest = bySlot ? 4 : 3;
    return packet->dataSize >= shortest && packet->data[0] == cmdSLOT &&
           (packet->data[1] & ~kReplyErrorFlag) == request.subCommand &&
           packet->data[2] == request.first && (!bySlot || packet->data[3] == request.second);
}

OwnedPacket slotExchange(int32_t linkId, uint8_t module, const SlotRequest &request,
                         std::vector<uint8_t> extra = {}, uint32_t waitMs = kReplyWaitMs) {
    std::vector<uint8_t> bytes{cmdSLOT, request.subCommand, request.first};
    if (namesStoreAndSlot(request.subCommand)) {
        bytes.push_back(request.second);
    }
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return exchange(linkId, module, bytes, isSlotReply, &request, waitMs);
}

// Capacity or size: one 16-bit number.
vErr querySlot(int32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot,
               uint16_t *number) {
    OwnedPacket reply = slotExchange(linkId, module, {subCommand, store, slot});
    if (reply == nullptr) {
        return vErrTimeout;
    }
    if (isErrorReply(*reply)) {
        return replyErrorCode(*reply, 4);
    }
    if (reply->dataSize != 6) {
        return vErrUnknown;
    }
    *number = static_cast<uint16_t>(reply->data[4] << 8 | reply->data[5]);
    return vErrNone;
}

// The handle of the opened slot; false when it cannot be opened.
bool openSlot(int32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot,
              uint8_t *handle) {
    OwnedPacket reply =
        slotExchange(linkId, module, {subCommand, store, slot}, {}, kSlotOpenWaitMs);
    if (reply == nullptr || isErrorReply(*reply) || reply->dataSize < 5) {
        return false;
    }
    *handle = reply->data[4];
    return true;
}

vErr closeSlot(int32_t linkId, uint8_t module, uint8_t handle) {
    OwnedPacket reply = slotExchange(linkId, module, {kSlotClose, handle, 0});
    if (reply == nullptr) {
        return vErrTimeout;
    }
    if (reply->dataSize != 4) {
        return vErrIO;
    }
    return isErrorReply(*reply) ? replyErrorCode(*reply, 3) : vErrNone;
}

uint8_t checksum(const uint8_t *bytes, uint32_t length) {
    return static_cast<uint8_t>(std::accumulate(bytes, bytes + length, 0u));
}

vErr writeChunks(int32_t linkId, uint8_t module, uint8_t handle, const uint8_t *data,
                 uint32_t length) {
    for (uint32_t sent = 0; sent < length;) {
        const uint32_t chunk = std::min(kSlotChunk, length - sent);
        OwnedPacket reply = slotExchange(linkId, module, {kSlotWrite, handle, 0},
                                         {data + sent, data + sent + chunk});
        if (reply == nullptr) {
            return vErrTimeout;
        }
        if (isErrorReply(*reply)) {
            return replyErrorCode(*reply, 3);
        }
        // Only the checksum tells that the device took the chunk as it was sent.
        if (reply->dataSize != 4 || reply->data[3] != checksum(data + sent, chunk)) {
            return vErrIO;
        }
        sent += chunk;
    }
    return vErrNone;
}

vErr readChunks(int32_t linkId, uint8_t module, uint8_t handle, uint8_t *buffer, uint32_t wanted,
                uint32_t *stored) {
    while (*stored < wanted) {
        OwnedPacket reply = slotExchange(linkId, module, {kSlotRead, handle, 0});
        if (reply == nullptr) {
            return vErrTimeout;
        }
        if (isErrorReply(*reply)) {
            return replyErrorCode(*reply, 3);
        }
        if (reply->dataSize < 4) {
            break;
        }
        const uint32_t taken = std::min<uint32_t>(reply->dataSize - 3, wanted - *stored);
        std::copy_n(&reply->data[3], taken, buffer + *stored);
        *stored += taken;
    }
    return vErrNone;
}

// Capacity or size, after the checks every member makes.
vErr askSlotNumber(const Link &link, int32_t linkId, uint8_t module, uint8_t subCommand,
                   uint8_t store, uint8_t slot, uint16_t *number) {
    if (number == nullptr) {
        return vErrParam;
    }
    if (vErr refused = trafficAllowed(link, module)) {
        return refused;
    }
    return querySlot(linkId, module, subCommand, store, slot, number);
}

} // namespace

vErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t *capacity) {
    return askSlotNumber(*this, state->linkId, module, kSlotCapacity, store, slot, capacity);
}

vErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t *size) {
    return askSlotNumber(*this, state->linkId, module, kSlotSize, store, slot, size);
}

vErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t *data,
                         uint32_t length) {
    if (data == nullptr && length > 0) {
        return vErrParam;
    }
    if (vErr refused = trafficAllowed(*this, module)) {
        return refused;
    }
    const int32_t id = state->linkId;
    uint8_t handle = 0;
    if (!openSlot(id, module, kSlotOpenWrite, store, slot, &handle)) {
        return vErrMedia;
    }
    const vErr written = writeChunks(id, module, handle, data, length);
    const vErr closed = closeSlot(id, module, handle);
    return written != vErrNone ? written : closed;
}

vErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t *buffer,
                           uint32_t capacity, uint32_t *count) {
    if (count == nullptr || (buffer == nullptr && capacity > 0)) {
        return vErrParam;
    }
    *count = 0;
    uint16_t size = 0;
    if (vErr sized = storeSlotSize(module, store, slot, &size)) {
        return sized;
    }
    const int32_t id = state->linkId;
    uint8_t handle = 0;
    if (!openSlot(id, module, kSlotOpenRead, store, slot, &handle)) {
        return vErrMedia;
    }
    const vErr read =
        readChunks(id, module, handle, buffer, std::min<uint32_t>(capacity, size), count);
    const vErr closed = closeSlot(id, module, handle);
    // A buffer too short for the slot is the caller's to fix first, whatever the reading met.
    if (capacity < size) {
        return vErrOverrun;
    }
    return read != vErrNone ? read : closed;
}

} // namespace Veltrona::Quillmark
