/*
 * Builds UEI request packets, decodes the replies to them, and tells UEI payloads from other
 * protocols by their first data byte. A request packet holds command, option and index, then an
 * optional subindex byte, then the value in big-endian order. The width of that value follows the
 * request's type, and requests whose values are byte arrays are refused. A reply is matched to its
 * request by module, command, option and the masked index, and stream samples are skipped. The
 * error flag in the index then chooses the error decoding; otherwise the reply's data size decides
 * the value type.
 */
#include "support/vBigEndian.h"

#include <quillmark/vCommands.h>
#include <quillmark/vUei.h>

#include <algorithm>
#include <array>

namespace {

// data[0] values that belong to protocols other than UEI.
constexpr std::array<uint8_t, 13> kNonUeiCommands = {
    cmdHB, 1, 2, cmdSLOT, 8, 9, 23, 24, 73, cmdFACTORY, cmdUPGRADE, cmdSYNC, cmdFORCEROUTE};

// Puts the wire width of a single value into *size. For ueiTypeBytes it returns false and leaves
// *size untouched, so createValuePacket builds no packet.
bool valueSize(ueiType type, uint8_t *size) {
    switch (type) {
    case ueiTypeVoid:
        *size = 0;
        return true;
    case ueiTypeByte:
        *size = 1;
        return true;
    case ueiTypeShort:
        *size = 2;
        return true;
    case ueiTypeInt:
        *size = 4;
        return true;
    case ueiTypeBytes:
        break;
    }
    return false;
}

// Writes the value in big-endian order at bytes. Void and byte-array types write nothing, which
// matches the width of 0 or the refusal from valueSize.
void storeValue(const uei &request, uint8_t *bytes) {
    switch (request.type) {
    case ueiTypeByte:
        bytes[0] = request.value.byteVal;
        break;
    case ueiTypeShort:
        bigEndian::store16(bytes, request.value.shortVal);
        break;
    case ueiTypeInt:
        bigEndian::store32(bytes, request.value.intVal);
        break;
    case ueiTypeVoid:
    case ueiTypeBytes:
        break;
    }
}

// Builds [command, option, index, (subindex), value] for a request of a single value.
vPacket *createValuePacket(const uei *request, const uint8_t *subindex) {
    uint8_t size = 0;
    if (request == nullptr || !valueSize(request->type, &size))
        return nullptr;
    // The bytes after the header are zero-initialised; only the header, the subindex and the value
    // bytes go into the packet.
    std::array<uint8_t, V_PACKET_MAX_DATA> data{request->command, request->option, request->index};
    // With a subindex the value moves one byte further. For example, a short then ends the packet
    // at the header plus 1 plus 2 bytes.
    uint8_t valueOffset = UEI_HEADER_SIZE;
    if (subindex != nullptr)
        data[valueOffset++] = *subindex;
    storeValue(*request, &data[valueOffset]);
    // A void request without a subindex sends the header alone.
    return vPacket_CreateWithData(request->module, valueOffset + size, data.data());
}

// A stream sample of the option carries its plain option code too, as a reply to a get does:
// only its index byte tells it apart.
bool matchesRequest(const vPacket &reply, const uei &match) {
    // dataSize is bounded on both sides before data[0..2] is read. Masking the index lets an error
    // reply, whose index carries the error flag, still match its request.
    return reply.address == match.module && reply.dataSize >= UEI_HEADER_SIZE &&
           reply.dataSize <= V_PACKET_MAX_DATA && reply.data[0] == match.command &&
           reply.data[1] == match.option && (reply.data[2] & UEI_INDEX_STREAM) == 0 &&
           (reply.data[2] & UEI_INDEX_MASK) == match.index;
}

void decodeErrorReply(const vPacket &reply, uei *match) {
    // Stores the raw index byte, flags included, and puts the error code into byteVal; match->type
    // stays as the request set it.
    match->index = reply.data[2];
    // An error reply too short to carry its code must still read as a failure.
    match->value.byteVal = reply.dataSize > UEI_HEADER_SIZE ? reply.data[UEI_HEADER_SIZE]
                                                            : static_cast<uint8_t>(vErrUnknown);
}

// Only the data size picks the type. For example, the header plus 4 bytes decodes as a big-endian
// int.
void decodeValueReply(const vPacket &reply, uei *match) {
    const uint8_t *value = &reply.data[UEI_HEADER_SIZE];
    switch (reply.dataSize) {
    case UEI_HEADER_SIZE:
        match->type = ueiTypeVoid;
        break;
    case UEI_HEADER_SIZE + 1:
        match->type = ueiTypeByte;
        match->value.byteVal = value[0];
        break;
    case UEI_HEADER_SIZE + 2:
        match->type = ueiTypeShort;
        match->value.shortVal = bigEndian::load16(value);
        break;
    case UEI_HEADER_SIZE + 4:
        match->type = ueiTypeInt;
        match->value.intVal = bigEndian::load32(value);
        break;
    default:
        // Other sizes carry values this decoder does not know; the match alone is the answer.
        break;
    }
}

} // namespace

// A null pointer gives 0 and reads nothing.
uint16_t vUEI_RetrieveShort(const uint8_t *bytes) {
    return bytes == nullptr ? 0 : bigEndian::load16(bytes);
}

uint32_t vUEI_RetrieveInt(const uint8_t *bytes) {
    return bytes == nullptr ? 0 : bigEndian::load32(bytes);
}

// Turns count big-endian words in place into host values. Each word is loaded from its own four
// bytes before that same word is overwritten, so later words are not disturbed.
void vUEI_ModifyIntBuffer(uint32_t *buffer, uint32_t count) {
    if (buffer == nullptr)
        return;
    auto *bytes = reinterpret_cast<uint8_t *>(buffer);
    for (uint32_t word = 0; word < count; ++word)
        buffer[word] = bigEndian::load32(bytes + 4 * word);
}

// A packet that fails vVALIDPACKET returns false here, so vUEI_isUEIPayload returns true for it.
bool vUEI_isNotUEIPayload(const vPacket *packet) {
    if (!vVALIDPACKET(packet))
        return false;
    return std::find(kNonUeiCommands.begin(), kNonUeiCommands.end(), packet->data[0]) !=
           kNonUeiCommands.end();
}

bool vUEI_isUEIPayload(const vPacket *packet) {
    return !vUEI_isNotUEIPayload(packet);
}

vPacket *vUEI_CreatePacket(const uei *request) {
    return createValuePacket(request, nullptr);
}

vPacket *vUEI_CreateSubindexPacket(const uei *request, uint8_t subindex) {
    return createValuePacket(request, &subindex);
}

// match holds the request on entry and receives the decoded reply. On a false return it is left
// unchanged.
bool vUEI_DecodeReply(const vPacket *reply, uei *match) {
    if (!vVALIDPACKET(reply) || match == nullptr || !matchesRequest(*reply, *match))
        return false;
    // The error flag is tested first because an error reply carries a code in place of a value.
    if (reply->data[2] & UEI_INDEX_ERROR)
        decodeErrorReply(*reply, match);
    else
        decodeValueReply(*reply, match);
    return true;
}
