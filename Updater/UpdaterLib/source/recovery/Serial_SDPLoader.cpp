#include "recovery/Serial_SDPLoader.h"

#include "Messages.h"
#include "recovery/SdpProtocol.h"

#include <quillmark/vTime.h>

namespace {

constexpr uint32_t kBitsPerSecond = 115200;
// A byte that does not follow within this time ends a read.
constexpr uint32_t kReadIntervalMs = 50;
constexpr uint32_t kReadPerByteMs = 10;
// One write may take this long per byte, plus the constant.
constexpr uint32_t kWritePerByteMs = 10;
constexpr uint32_t kWriteConstantMs = 50;
constexpr uint32_t kStalledWritePauseMs = 1000;
// Writes in a row that move nothing before the port counts as stalled for good.
constexpr int kStalledWriteLimit = 3;

} // namespace

Serial_SDPLoader::Serial_SDPLoader(std::string portName) : portName_(std::move(portName)) {}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (port_ != nullptr) {
        vSerialPort_Close(&port_);
    }
}

bool Serial_SDPLoader::open() {
    if (port_ == nullptr &&
        vSerialPort_Open(portName_.c_str(), kBitsPerSecond, &port_) != vErrNone) {
        debugPrint(0, "Unable to open Serial Port: %s\n", portName_.c_str());
        return false;
    }
    return true;
}

long Serial_SDPLoader::write(const std::vector<uint8_t> &report) {
    if (report.empty()) {
        return 0;
    }
    const uint8_t *data = report.data() + 1;
    auto left = static_cast<uint32_t>(report.size() - 1);
    long total = 0;
    int stalled = 0;
    while (left > 0) {
        uint32_t written = 0;
        vErr result = vSerialPort_Write(port_, data, left,
                                        kWritePerByteMs * left + kWriteConstantMs, &written);
        if (result != vErrNone && result != vErrTimeout) {
            return -1;
        }
        data += written;
        left -= written;
        total += written;
        if (written > 0) {
            stalled = 0;
            continue;
        }
        if (++stalled == kStalledWriteLimit) {
            debugPrint(DEBUG_iMXSerial, "Error: Serial Port %s takes no bytes\n",
                       portName_.c_str());
            return -1;
        }
        vTime_MSSleep(kStalledWritePauseMs);
    }
    return total;
}

long Serial_SDPLoader::read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) {
    vTime_MSSleep(timeoutMs);
    long count = 0;
    uint8_t byte = 0;
    while (vSerialPort_ReadByte(port_, &byte, kReadIntervalMs + kReadPerByteMs) == vErrNone) {
        buffer.push_back(byte);
        ++count;
    }
    return count;
}

bool Serial_SDPLoader::parseStatus(const std::vector<uint8_t> &reply, size_t index,
                                   uint32_t &word) {
    if (index > sdp::kMaxStatusIndex || reply.size() < 4 * index + 8) {
        return false;
    }
    word |= sdp::littleEndianWord(reply, index + sdp::kSerialStatusOffset);
    return true;
}
