#include "platform/usbsim/sim_connection.h"

#include "platform/platform.h"
#include "platform/usbsim/sim_address.h"

#include <cstring>

namespace platform {

namespace {

// A reply larger than any the protocol has means the stream is out of step.
constexpr std::uint32_t kMaxMessage = 1 << 20;
// How long closing waits for the simulator to end the session (and with it any claim).
constexpr std::uint64_t kCloseWaitMs = 1000;
// How long a request may wait for room to be sent before the simulator counts as gone.
constexpr std::uint32_t kSendWaitMs = 5000;

} // namespace

SimMessage::SimMessage(std::uint8_t code) : bytes_(kLengthBytes, 0), code_(code) {
    bytes_.push_back(code);
}

const std::vector<std::uint8_t> &SimMessage::framed() {
    const auto size = static_cast<std::uint32_t>(bytes_.size() - kLengthBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        bytes_[i] = static_cast<std::uint8_t>(size >> (8 * (kLengthBytes - 1 - i)));
    }
    return bytes_;
}

void SimMessage::u16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value));
}

void SimMessage::u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
}

void SimMessage::bytes(const std::uint8_t *data, std::size_t length) {
    bytes_.insert(bytes_.end(), data, data + length);
}

bool SimReader::u8(std::uint8_t *value) {
    return bytes(value, 1);
}

bool SimReader::u16(std::uint16_t *value) {
    std::uint8_t raw[2];
    if (!bytes(raw, 2)) {
        return false;
    }
    *value = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
    return true;
}

bool SimReader::u32(std::uint32_t *value) {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    if (!u16(&high) || !u16(&low)) {
        return false;
    }
    *value = static_cast<std::uint32_t>(high) << 16 | low;
    return true;
}

bool SimReader::bytes(std::uint8_t *out, std::size_t length) {
    if (remaining() < length) {
        return false;
    }
    if (length > 0) {
        std::memcpy(out, bytes_.data() + position_, length);
    }
    position_ += length;
    return true;
}

bool SimReader::skip(std::size_t length) {
    if (remaining() < length) {
        return false;
    }
    position_ += length;
    return true;
}

SimConnection::~SimConnection() {
    close();
}

vErr SimConnection::open(const char *socketPath) {
    SocketResult result = SocketResult::failed;
    if (!isTcpSimAddress(socketPath)) {
        result = localSocketConnect(socketPath, &socket_);
    } else {
        std::uint32_t ipAddress = 0;
        std::uint16_t port = 0;
        if (!parseTcpSimAddress(socketPath, &ipAddress, &port)) {
            return vErrParam;
        }
        result = tcpConnect(ipAddress, port, &socket_);
    }
    return result == SocketResult::ok ? vErrNone : vErrConnection;
}

bool SimConnection::sendAll(const std::uint8_t *data, std::size_t length) {
    while (length > 0) {
        std::size_t sent = 0;
        SocketResult result = tcpSend(socket_, data, length, &sent);
        if (result == SocketResult::wouldBlock) {
            if (waitWritable(socket_, kSendWaitMs) != vErrNone) {
                return false;
            }
            continue;
        }
        if (result != SocketResult::ok || sent == 0) {
            return false;
        }
        data += sent;
        length -= sent;
    }
    return true;
}

bool SimConnection::receiveAll(std::uint8_t *data, std::size_t length, std::uint64_t deadlineMs) {
    while (length > 0) {
        // What is there already is taken without a wait first: a reply usually is.
        std::size_t got = 0;
        SocketResult result = tcpReceive(socket_, data, length, &got);
        if (result == SocketResult::ok) {
            data += got;
            length -= got;
            continue;
        }
        if (result != SocketResult::wouldBlock) {
            return false;
        }
        std::uint64_t now = monotonicMilliseconds();
        if (now >= deadlineMs ||
            waitReadable(socket_, static_cast<std::uint32_t>(deadlineMs - now)) == vErrTimeout) {
            return false;
        }
    }
    return true;
}

void SimConnection::close() {
    if (socket_ == kNoDescriptor) {
        return;
    }
    // A claim ends when the simulator sees this connection end. Waiting for the simulator to
    // close its side makes releasing a claim complete on return, as releasing an interface is
    // on a real bus, so the device can be opened again at once.
    tcpStopSending(socket_);
    std::uint64_t deadlineMs = monotonicMilliseconds() + kCloseWaitMs;
    std::uint8_t discard[256];
    while (receiveAll(discard, 1, deadlineMs)) {
    }
    closeDescriptor(socket_);
    socket_ = kNoDescriptor;
}

vErr SimConnection::call(SimMessage &request, std::vector<std::uint8_t> *reply,
                         std::uint32_t timeoutMs) {
    vErr result = exchange(request, reply, timeoutMs);
    if (result != vErrNone) {
        // A reply that may still come would put every later reply out of step.
        close();
    }
    return result;
}

vErr SimConnection::exchange(SimMessage &request, std::vector<std::uint8_t> *reply,
                             std::uint32_t timeoutMs) {
    if (socket_ == kNoDescriptor) {
        return vErrNotFound;
    }
    const std::vector<std::uint8_t> &message = request.framed();
    std::uint8_t header[4];
    std::uint64_t deadline = monotonicMilliseconds() + timeoutMs;
    // The request goes in one piece, so that the simulator wakes once for it.
    if (!sendAll(message.data(), message.size()) || !receiveAll(header, sizeof header, deadline)) {
        return vErrNotFound;
    }
    const std::uint32_t size =
        static_cast<std::uint32_t>(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
    if (size == 0 || size > kMaxMessage) {
        return vErrIO;
    }
    reply->resize(size);
    return receiveAll(reply->data(), size, deadline) ? vErrNone : vErrNotFound;
}

} // namespace platform
