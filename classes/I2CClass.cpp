#include <quillmark/I2CClass.h>

#include <algorithm>
#include <cstring>

namespace Veltrona::Quillmark {

namespace {
// Transfers are plain packets [8, index, target, ...] answered with [8, index, target, count,
// status, bytes...]; bit 7 of status marks a failure whose low bits are a vErr code.
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kMaxSpeed = 3;
constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kPullupTarget = 1;
constexpr uint32_t kMinReply = 5;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint32_t kCountByte = 3;
constexpr uint32_t kStatusByte = 4;
constexpr uint32_t kDataStart = 5;
// Index, address, length and speed before the bytes written.
constexpr uint8_t kWriteHeader = 4;
} // namespace

vErr I2CClass::init(Module *module, uint8_t index) {
    speed_ = 0;
    return EntityClass::init(module, kClassCode, index);
}

vErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > kMaxSpeed) {
        return vErrParam;
    }
    speed_ = speed;
    return vErrNone;
}

vErr I2CClass::getSpeed(uint8_t *speed) {
    if (speed == nullptr) {
        return vErrParam;
    }
    *speed = speed_;
    return vErrNone;
}

// Sends request (the data after the command byte) and takes the first reply that starts with
// the command byte and `match`.
vErr I2CClass::transfer(const uint8_t *request, uint8_t length, const uint8_t *match,
                        uint8_t matchLength, uint8_t *reply, uint8_t *replyLength) {
    if (vErr result = sendPacket(kClassCode, length, request); result != vErrNone) {
        return result;
    }
    uint8_t prefix[V_PACKET_MAX_DATA] = {kClassCode};
    std::memcpy(prefix + 1, match, matchLength);
    uint32_t size = matchLength + 1u;
    if (vErr result = receivePacket(prefix, &size, reply); result != vErrNone) {
        return result;
    }
    if (size < kMinReply) {
        return vErrPacket;
    }
    *replyLength = static_cast<uint8_t>(size);
    if ((reply[kStatusByte] & kStatusFailed) != 0) {
        return static_cast<vErr>(reply[kStatusByte] & ~kStatusFailed);
    }
    return vErrNone;
}

vErr I2CClass::read(uint8_t address, uint8_t length, uint8_t *buffer) {
    if (length > kMaxTransfer) {
        return vErrSize;
    }
    if (buffer == nullptr && length > 0) {
        return vErrParam;
    }
    uint8_t target = address | kReadBit;
    const uint8_t request[] = {getIndex(), target, length, speed_};
    const uint8_t match[] = {getIndex(), target};
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    uint8_t size = 0;
    vErr result = transfer(request, sizeof request, match, sizeof match, reply, &size);
    if (result == vErrNone) {
        // Never more than was asked for, nor more than the reply holds.
        uint32_t count = std::min<uint32_t>({reply[kCountByte], length, size - kDataStart});
        std::memcpy(buffer, reply + kDataStart, count);
    }
    return result;
}

vErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t *data) {
    if (length > kMaxTransfer) {
        return vErrSize;
    }
    if (data == nullptr && length > 0) {
        return vErrParam;
    }
    uint8_t request[V_PACKET_MAX_DATA - 1] = {getIndex(), address, length, speed_};
    if (length > 0) {
        std::memcpy(request + kWriteHeader, data, length);
    }
    const uint8_t match[] = {getIndex(), address, 0};
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    uint8_t size = 0;
    return transfer(request, static_cast<uint8_t>(kWriteHeader + length), match, sizeof match,
                    reply, &size);
}

vErr I2CClass::setPullup(uint8_t enable) {
    const uint8_t request[] = {getIndex(), kPullupTarget, static_cast<uint8_t>(enable != 0)};
    const uint8_t match[] = {getIndex(), kPullupTarget};
    uint8_t reply[V_PACKET_MAX_DATA] = {};
    uint8_t size = 0;
    return transfer(request, sizeof request, match, sizeof match, reply, &size);
}

} // namespace Veltrona::Quillmark
