#include "recovery/Serial_SDPLoader.h"

#include "Messages.h"
#include "recovery/SdpProtocol.h"

#include <quillmark/vTime.h>

namespace {

constexpr uint32_t kBitsPerSecond = 115200;
// A byte that does not follow within this time ends a read.
constexpr uint32_t kReadIntervalMs = 50;
constexpr uint32_t kReadPerByteMs = 10;
// A report may take this long per byte to go, plus the constant.
constexpr uint32_t kWritePerByteMs = 10;
constexpr uint32_t kWriteConstantMs = 50;
// A line that keeps delivering ends a read after as long as the largest report would take.
constexpr uint32_t kLongestReadMs = kReadIntervalMs + kReadPerByteMs * sdp::kDataChunk;
// Completes a frame that earlier bytes on the line began; type 0 names no command, so the ROM
// only answers it.
constexpr uint8_t kFillerByte = 0;
// The ROM answers a frame well within this time.
constexpr uint32_t kFrameAnswerMs = 100;

} // namespace

Serial_SDPLoader::Serial_SDPLoader(std::string portName) : portName_(std::move(portName)) {}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (port_ != nullptr) {
        vSerialPort_Close(&port_);
    }
}

bool Serial_SDPLoader::open() {
    if (port_ != nullptr) {
        return true;
    }
    if (vSerialPort_Open(portName_.c_str(), kBitsPerSecond, &port_) != vErrNone) {
        debugPrint(0, "Unable to open Serial Port: %s\n", portName_.c_str());
        return false;
    }
    alignFraming();
    return true;
}

void Serial_SDPLoader::alignFraming() {
    std::vector<uint8_t> unread;
    read(unread, 0);
    for (size_t sent = 1; sent <= sdp::kCommandSize; ++sent) {
        uint32_t written = 0;
        uint8_t first = 0;
        if (vSerialPort_Write(port_, &kFillerByte, 1, kWriteConstantMs, &written) != vErrNone) {
            return;
        }
        if (vSerialPort_ReadByte(port_, &first, kFrameAnswerMs) == vErrNone) {
            std::vector<uint8_t> answer{first};
            read(answer, 0);
            debugPrint(DEBUG_iMXSerial, "Frame completed by %zu filler bytes, answer: %zu bytes\n",
                       sent, answer.size());
            return;
        }
    }
    debugPrint(DEBUG_iMXSerial, "No answer to %zu filler bytes\n", sdp::kCommandSize);
}

long Serial_SDPLoader::write(const std::vector<uint8_t> &report) {
    if (report.empty()) {
        return 0;
    }
    auto length = static_cast<uint32_t>(report.size() - 1);
    uint32_t written = 0;
    vErr result = vSerialPort_Write(port_, report.data() + 1, length,
                                    kWritePerByteMs * length + kWriteConstantMs, &written);
    if (result != vErrNone) {
        debugPrint(DEBUG_iMXSerial, "Error: Serial Port %s takes no bytes after %u of %u\n",
                   portName_.c_str(), written, length);
        return -1;
    }
    return written;
}

long Serial_SDPLoader::read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) {
    vTime_MSSleep(timeoutMs);
    uint32_t start = vTime_GetMSTicks();
    long count = 0;
    uint8_t byte = 0;
    while (vTime_GetMSTicks() - start < kLongestReadMs &&
           vSerialPort_ReadByte(port_, &byte, kReadIntervalMs + kReadPerByteMs) == vErrNone) {
        buffer.push_back(byte);
        ++count;
    }
    return count;
}

bool Serial_SDPLoader::parseStatus(const std::vector<uint8_t> &reply, size_t index,
                                   uint32_t &word) {
    size_t offset = sdp::wordOffset(sdp::kSerialStatusOffset, index);
    if (index > sdp::kMaxStatusIndex || reply.size() < offset + sdp::kWordSize) {
        return false;
    }
    word |= sdp::littleEndianWord(reply, offset);
    return true;
}
