#include "LinkState.h"

#include <quillmark/vCommands.h>

#include <algorithm>

namespace Veltrona::Quillmark {

namespace {

// The control byte: the kind of factory data in the low 4 bits, then the flags.
enum : uint8_t {
    kFactoryKindMask = 0x0F,
    kFactoryWrite = 0x10,
    kFactoryEnd = 0x20,
    kFactoryFirst = 0x40,
};

// Data bytes one chunk carries; a read reply of a full packet means more follow.
constexpr uint32_t kFactoryChunk = 26;
constexpr uint8_t kFactoryHeader = 2;
// The transfer's total travels in 16 bits.
constexpr uint32_t kFactoryTotalMax = 0xFFFF;

// A reply repeats the kind of its request, and may set the error flag. Devices echo the other
// flags of the request in an error reply, so only the kind is compared.
uint8_t isFactoryReply(const vPacket *packet, const void *ref) {
    const uint8_t control = *static_cast<const uint8_t *>(ref);
    return packet->dataSize >= kFactoryHeader && packet->data[0] == cmdFACTORY &&
           (packet->data[1] & kFactoryKindMask) == (control & kFactoryKindMask);
}

OwnedPacket factoryExchange(int32_t linkId, uint8_t module, const uint8_t &control,
                            const uint8_t *data = nullptr, uint32_t length = 0) {
    std::vector<uint8_t> request(kFactoryHeader + length);
    request[0] = cmdFACTORY;
    request[1] = control;
    std::copy_n(data, length, request.begin() + kFactoryHeader);
    return exchange(linkId, module, request, isFactoryReply, &control, kReplyWaitMs);
}

vErr endTransfer(int32_t linkId, uint8_t module, uint32_t total) {
    const uint8_t end = kFactoryEnd;
    const uint8_t totalBytes[] = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    OwnedPacket reply = factoryExchange(linkId, module, end, totalBytes, sizeof totalBytes);
    if (reply == nullptr) {
        return vErrTimeout;
    }
    return isErrorReply(*reply) ? replyErrorCode(*reply, kFactoryHeader) : vErrNone;
}

uint8_t chunkControl(uint8_t kind, bool first, uint8_t flags) {
    return static_cast<uint8_t>(kind | flags | (first ? kFactoryFirst : 0));
}

vErr readChunks(int32_t linkId, uint8_t module, uint8_t kind, uint8_t *buffer, uint32_t capacity,
                uint32_t *received) {
    for (bool first = true, more = true; more; first = false) {
        const uint8_t control = chunkControl(kind, first, 0);
        OwnedPacket reply = factoryExchange(linkId, module, control);
        if (reply == nullptr) {
            return vErrTimeout;
        }
        if (isErrorReply(*reply)) {
            return replyErrorCode(*reply, kFactoryHeader);
        }
        const uint32_t bytes = reply->dataSize - kFactoryHeader;
        // The buffer keeps one byte more than the data, so a full buffer means a short one.
        if (*received + bytes >= capacity) {
            return vErrOverrun;
        }
        std::copy_n(&reply->data[kFactoryHeader], bytes, buffer + *received);
        *received += bytes;
        more = reply->dataSize == V_PACKET_MAX_DATA;
    }
    return *received > kFactoryTotalMax ? vErrSize : vErrNone;
}

} // namespace

vErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t *buffer, uint32_t capacity,
                          uint32_t *count) {
    if (buffer == nullptr || count == nullptr || kind > kFactoryKindMask) {
        return vErrParam;
    }
    *count = 0;
    if (vErr refused = trafficAllowed(*this, module)) {
        return refused;
    }
    const int32_t id = state->linkId;
    uint32_t received = 0;
    if (vErr read = readChunks(id, module, kind, buffer, capacity, &received)) {
        return read;
    }
    if (vErr ended = endTransfer(id, module, received)) {
        return ended;
    }
    *count = received;
    return vErrNone;
}

vErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t *data, uint32_t length) {
    if ((data == nullptr && length > 0) || kind > kFactoryKindMask) {
        return vErrParam;
    }
    if (length > kFactoryTotalMax) {
        return vErrSize;
    }
    if (vErr refused = trafficAllowed(*this, module)) {
        return refused;
    }
    const int32_t id = state->linkId;
    for (uint32_t sent = 0; sent < length;) {
        const uint32_t chunk = std::min(kFactoryChunk, length - sent);
        const uint8_t control = chunkControl(kind, sent == 0, kFactoryWrite);
        OwnedPacket reply = factoryExchange(id, module, control, data + sent, chunk);
        if (reply == nullptr) {
            return vErrTimeout;
        }
        if (isErrorReply(*reply)) {
            return replyErrorCode(*reply, kFactoryHeader);
        }
        if (reply->dataSize != kFactoryHeader) {
            return vErrSize;
        }
        sent += chunk;
    }
    return endTransfer(id, module, length);
}

} // namespace Veltrona::Quillmark
