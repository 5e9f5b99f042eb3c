/*
 * Moves packets between a Link and the modules on its engine link. Outgoing packets are built,
 * queued with vLink_PutPacket or vLink_PutPackets, and then released. Incoming packets are taken
 * with vLink_AwaitFirst under a filter that picks them by sender and data prefix, or by decoded
 * UEI reply. Each public Link method first passes trafficAllowed and then works on state->linkId.
 * receivePacketFrom hands isMatchingPacket a PacketMatch on its own stack for the length of the
 * wait.
 */
#include "LinkState.h"
#include "PacketFromModule.h"

#include <quillmark/vByteSequence.h>
#include <quillmark/vLink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace Veltrona::Quillmark {

namespace {

// The most data bytes after the command byte of a plain packet.
constexpr uint32_t kPacketPayloadMax = V_PACKET_MAX_DATA - 1;

// Who a packet must come from, and the prefix it must start with, to be taken by
// receivePacketFrom.
struct PacketMatch {
    uint8_t sender;
    const uint8_t *bytes;
    uint32_t length;
};

uint8_t isMatchingPacket(const vPacket *packet, const void *ref) {
    const auto &match = *static_cast<const PacketMatch *>(ref);
    // A sender of kAnySender skips the address check; any other sender must equal the packet's
    // address.
    if (match.sender != kAnySender && packet->address != match.sender) {
        return 0;
    }
    // An empty prefix takes any packet from the sender. Otherwise the packet must hold at least
    // length bytes, so memcmp stays inside its data. Example: prefix {73, 0xFF} matches data {73,
    // 0xFF, 0, ...} but not the one-byte data {73}.
    return match.length == 0 || (packet->dataSize >= match.length &&
                                 std::memcmp(packet->data, match.bytes, match.length) == 0);
}

// Queues and releases one packet; vErrResource when it could not be made.
vErr queueMadePacket(int32_t linkId, vPacket *packet) {
    if (packet == nullptr) {
        return vErrResource;
    }
    // The packet is destroyed whatever the queue returns, and the caller gets only the queue's
    // result.
    const vErr queued = vLink_PutPacket(linkId, packet);
    vPacket_Destroy(&packet);
    return queued;
}

// All of the sequence's packets go out as one run: another thread's sequence to the same device
// (through this Link or any other on the same engine link) never comes between them.
vErr sendByteSequence(int32_t linkId, const uei &request) {
    // A count of 0 is answered with vErrSize before any packet is made.
    const uint32_t count = vUEI_GetBytesPacketCount(request.value.bytesLength);
    if (count == 0) {
        return vErrSize;
    }
    std::vector<OwnedPacket> packets;
    std::vector<const vPacket *> run;
    for (uint32_t sequence = 0; sequence < count; ++sequence) {
        packets.emplace_back(vUEI_CreateBytesPacket(&request, sequence));
        if (packets.back() == nullptr) {
            // Returning here, before vLink_PutPackets, means a run is queued whole or not at all.
            return vErrResource;
        }
        // run keeps the packets' raw pointers in sequence order for the single vLink_PutPackets
        // call.
        run.push_back(packets.back().get());
    }
    return vLink_PutPackets(linkId, run.data(), count);
}

} // namespace

vErr receivePacketFrom(int32_t linkId, uint8_t sender, const uint8_t *match, uint32_t *length,
                       uint8_t *buffer) {
    // On entry *length is the prefix length; on success it is overwritten with the found packet's
    // data size.
    const PacketMatch wanted{sender, match, *length};
    vPacket *found = vLink_AwaitFirst(linkId, isMatchingPacket, &wanted, kReplyWaitMs);
    if (found == nullptr) {
        return vErrTimeout;
    }
    // The whole data is copied, not just the prefix, so buffer needs room for a full packet's
    // data.
    std::copy_n(found->data, found->dataSize, buffer);
    *length = found->dataSize;
    vPacket_Destroy(&found);
    return vErrNone;
}

vErr queuePacket(int32_t linkId, uint8_t module, uint32_t length, const uint8_t *data) {
    return queueMadePacket(linkId, vPacket_CreateWithData(module, length, data));
}

OwnedPacket exchange(int32_t linkId, uint8_t module, const std::vector<uint8_t> &request,
                     vPacketFilter filter, const void *ref, uint32_t waitMs) {
    if (queuePacket(linkId, module, static_cast<uint32_t>(request.size()), request.data()) !=
        vErrNone) {
        return nullptr;
    }
    // A failed queue gives nullptr without waiting; a wait that finds nothing within waitMs gives
    // a null packet too.
    return OwnedPacket(vLink_AwaitFirst(linkId, filter, ref, waitMs));
}

vErr trafficAllowed(const Link &link, uint8_t module) {
    // The connection is checked before the address, so a disconnected link reports vErrConnection
    // even for a bad module.
    if (!link.isConnected()) {
        return vErrConnection;
    }
    return isModuleAddress(module) ? vErrNone : vErrPacket;
}

vErr Link::sendUEI(const uei &request) {
    if (vErr refused = trafficAllowed(*this, request.module)) {
        return refused;
    }
    // Byte UEIs can need several packets and go out as one run; every other type is made as a
    // single packet.
    if (request.type == ueiTypeBytes) {
        return sendByteSequence(state->linkId, request);
    }
    return queueMadePacket(state->linkId, vUEI_CreatePacket(&request));
}

vErr Link::sendUEI(const uei &request, uint8_t subindex) {
    if (vErr refused = trafficAllowed(*this, request.module)) {
        return refused;
    }
    return queueMadePacket(state->linkId, vUEI_CreateSubindexPacket(&request, subindex));
}

uint8_t Link::sUEIReplyFilter(const vPacket *packet, const void *ref) {
    // The decode writes into the caller's uei through ref, so ref must point at a writable uei
    // despite the const parameter.
    return vUEI_DecodeReply(packet, static_cast<uei *>(const_cast<void *>(ref)));
}

vErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei *reply) {
    return receiveUEI(module, command, option, index, reply, sUEIReplyFilter);
}

vErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei *reply, vPacketFilter filter) {
    if (reply == nullptr || filter == nullptr) {
        return vErrParam;
    }
    if (vErr refused = trafficAllowed(*this, module)) {
        return refused;
    }
    // With sUEIReplyFilter the reply is decoded into *reply while matching, so only the packet is
    // released here.
    vPacket *found = vLink_AwaitFirst(state->linkId, filter, reply, kReplyWaitMs);
    if (found == nullptr) {
        return vErrTimeout;
    }
    vPacket_Destroy(&found);
    return vErrNone;
}

vErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    uei match{};
    match.module = module;
    match.command = command;
    match.option = option;
    match.index = index;
    // Every queued packet that sUEIReplyFilter accepts against this module, command, option and
    // index is removed.
    vLink_DrainPackets(state->linkId, sUEIReplyFilter, &match);
    return vErrNone;
}

vErr Link::sendPacket(uint8_t module, uint8_t command, uint32_t length, const uint8_t *data) {
    if (vErr refused = trafficAllowed(*this, module)) {
        return refused;
    }
    // The command byte plus the payload must fit one packet's data. A length of 3, for example,
    // sends 4 bytes: command, data[0], data[1], data[2].
    if (length > kPacketPayloadMax || (length > 0 && data == nullptr)) {
        return vErrParam;
    }
    // The array starts with the command and is zero-filled after it; the payload is copied in from
    // offset 1.
    std::array<uint8_t, V_PACKET_MAX_DATA> bytes{command};
    std::copy_n(data, length, bytes.begin() + 1);
    queuePacket(state->linkId, module, length + 1, bytes.data());
    return vErrNone;
}

vErr Link::receivePacket(uint8_t module, const uint8_t *match, uint32_t *length, uint8_t *buffer) {
    // Here *length is the prefix length, at most V_PACKET_MAX_DATA; a nonzero prefix needs match.
    if (length == nullptr || buffer == nullptr || *length > V_PACKET_MAX_DATA ||
        (*length > 0 && match == nullptr)) {
        return vErrParam;
    }
    if (vErr refused = trafficAllowed(*this, module)) {
        return refused;
    }
    // Any sender is accepted, so a matching packet from another module on the same link can be
    // taken.
    return receivePacketFrom(state->linkId, kAnySender, match, length, buffer);
}

} // namespace Veltrona::Quillmark
