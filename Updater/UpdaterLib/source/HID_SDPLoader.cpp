/*
 * Talks to a device over USB HID for SDP. open takes the handle once and keeps it until the object
 * is destroyed. write sends one report. read gathers reports until one fails or comes back empty.
 * parseStatus takes a little-endian word out of a reply of the full HID reply size.
 */
#include "HID_SDPLoader.h"

#include "Messages.h"
#include "SdpProtocol.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (device_ != nullptr) {
        vHid_Close(&device_);
    }
}

bool HID_SDPLoader::open() {
    if (device_ == nullptr) {
        vHid_Open(vendorId_, productId_, &device_);
    }
    debugPrint(DEBUG_iMXSerial, "handle: %p\n", static_cast<void *>(device_));
    return device_ != nullptr;
}

long HID_SDPLoader::write(const std::vector<uint8_t> &report) {
    uint32_t written = 0;
    if (vHid_Write(device_, report.data(), static_cast<uint32_t>(report.size()), &written) !=
        vErrNone) {
        return -1;
    }
    return written;
}

// Appends every report received to buffer and answers the total byte count. A failed or empty read
// ends the loop, so the result is 0 when nothing arrived and never an error code.
long HID_SDPLoader::read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) {
    long total = 0;
    while (true) {
        uint8_t report[sdp::kHidReportCapacity] = {};
        uint32_t received = 0;
        if (vHid_Read(device_, report, sizeof report, timeoutMs, &received) != vErrNone ||
            received == 0) {
            return total;
        }
        // A status report keeps only its first kHidStatusReportCount bytes; any other report keeps
        // all received bytes.
        size_t count = report[0] == sdp::kHidStatusReportId ? sdp::kHidStatusReportCount : received;
        buffer.insert(buffer.end(), report, report + count);
        total += static_cast<long>(count);
    }
}

bool HID_SDPLoader::parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) {
    // Only a reply of exactly kHidReplySize bytes is parsed, and index may not exceed
    // kMaxStatusIndex.
    if (reply.size() != sdp::kHidReplySize || index > sdp::kMaxStatusIndex) {
        return false;
    }
    // The word is ORed in, so the caller must clear word first unless it means to combine bits.
    word |= sdp::littleEndianWord(reply, index + sdp::kHidStatusOffset);
    return true;
}
