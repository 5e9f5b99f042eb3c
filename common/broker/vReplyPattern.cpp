#include "broker/vReplyPattern.h"

#include "broker/vServerProtocol.h"

#include <quillmark/vCommands.h>
#include <quillmark/vStreamPacket.h>
#include <quillmark/vUei.h>

#include <algorithm>
#include <iterator>

namespace {

// The protocols besides UEI whose replies repeat the request's second byte, and which of its
// bits: store slots (the sub-command; an error reply adds bit 7), factory data (the kind), I2C
// (the bus index), module information (the query) and echo.
struct RepeatedSecondByte {
    uint8_t command;
    uint8_t mask;
};
constexpr uint8_t kI2CCommand = 8;
constexpr uint8_t kEchoCommand = 23;
constexpr uint8_t kInfoCommand = 73;
constexpr RepeatedSecondByte kRepeatedSecondBytes[] = {
    {cmdSLOT, 0x7F},      {cmdFACTORY, 0x0F},   {kI2CCommand, 0xFF},
    {kInfoCommand, 0xFF}, {kEchoCommand, 0xFF},
};

uint8_t repeatedSecondByteMask(uint8_t command) {
    const auto *found = std::find_if(
        std::begin(kRepeatedSecondBytes), std::end(kRepeatedSecondBytes),
        [command](const RepeatedSecondByte &entry) { return entry.command == command; });
    return found != std::end(kRepeatedSecondBytes) ? found->mask : 0;
}

// Entities: 24 bits of module, command and index.
constexpr uint32_t kSyncEntity = 0xFF000000;
constexpr uint8_t kNoIndex = 0xFF;

// The option byte of a UEI reply: a set's reply carries both flags, every other the plain option.
uint8_t replyOption(uint8_t requestOption) {
    const bool set = (requestOption & UEI_OPTION_SET_REPLY) == UEI_OPTION_SET;
    return set ? requestOption | UEI_OPTION_SET_REPLY : requestOption & UEI_OPTION_MASK;
}

} // namespace

ReplyPattern::ReplyPattern(const vPacket &request) {
    if (!::expectsReply(request)) {
        return;
    }
    if (request.address == cmdSYNC && request.dataSize == 0) {
        kind_ = Kind::sync;
        return;
    }
    if (request.dataSize == 0) {
        return;
    }
    module_ = request.address;
    command_ = request.data[0];
    if (vUEI_isUEIPayload(&request) && request.dataSize >= UEI_HEADER_SIZE) {
        kind_ = Kind::uei;
        second_ = replyOption(request.data[1]);
        index_ = request.data[2] & UEI_INDEX_MASK;
        return;
    }
    kind_ = Kind::command;
    if (request.dataSize >= 2) {
        secondMask_ = repeatedSecondByteMask(command_);
        second_ = request.data[1] & secondMask_;
    }
}

bool ReplyPattern::answeredBy(const vPacket &packet) const {
    if (vUEI_isStreamPacket(&packet)) {
        return false;
    }
    switch (kind_) {
    case Kind::none:
        return false;
    case Kind::sync:
        return packet.dataSize == 0 && packet.address != 0;
    case Kind::uei:
        return packet.address == module_ && packet.dataSize >= UEI_HEADER_SIZE &&
               packet.data[0] == command_ && packet.data[1] == second_ &&
               (packet.data[2] & UEI_INDEX_MASK) == index_;
    case Kind::command:
        return packet.address == module_ && packet.dataSize >= 1 && packet.data[0] == command_ &&
               (secondMask_ == 0 ||
                (packet.dataSize >= 2 && (packet.data[1] & secondMask_) == second_));
    }
    return false;
}

uint32_t entityOf(const vPacket &packet) {
    if (packet.dataSize == 0) {
        return kSyncEntity;
    }
    const bool uei = vUEI_isUEIPayload(&packet) && packet.dataSize >= UEI_HEADER_SIZE;
    const uint8_t index = uei ? packet.data[2] & UEI_INDEX_MASK : kNoIndex;
    return uint32_t{packet.address} << 16 | uint32_t{packet.data[0]} << 8 | index;
}
