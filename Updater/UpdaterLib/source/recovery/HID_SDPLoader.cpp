/*
 * Drives a boot ROM's download protocol over a USB HID handle. open attaches by vendor and product
 * id, write sends one output report, read gathers input reports until one fails to arrive within
 * the timeout, and parseStatus takes a little-endian word out of a gathered reply. The handle is
 * made at most once per object and closed by the destructor.
 */
#include "recovery/HID_SDPLoader.h"

#include "Messages.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (device_ != nullptr) {
        vHid_Close(&device_);
    }
}

// A second call reuses the handle already held; a failed open leaves it null, so a later call
// tries again.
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

// The loop ends on the first read error or empty report, so a timeout is the normal way out; the
// result is the number of bytes appended, 0 when nothing came.
long HID_SDPLoader::read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) {
    long total = 0;
    while (true) {
        std::array<uint8_t, sdp::kHidReportCapacity> report{};
        uint32_t received = 0;
        if (vHid_Read(device_, report.data(), static_cast<uint32_t>(report.size()), timeoutMs,
                      &received) != vErrNone ||
            received == 0) {
            return total;
        }
        total += static_cast<long>(appendReport(buffer, report, received));
    }
}

size_t HID_SDPLoader::appendReport(std::vector<uint8_t> &buffer,
                                   const std::array<uint8_t, sdp::kHidReportCapacity> &report,
                                   uint32_t received) {
    // A status report counts as its id and four bytes however long the device made it; the
    // zero-filled report makes up a short one.
    size_t count = report[0] == sdp::kHidStatusReportId ? sdp::kHidStatusReportCount : received;
    buffer.insert(buffer.end(), report.begin(), report.begin() + static_cast<long>(count));
    return count;
}

// The word is ORed in rather than assigned, so the caller starts it at zero; index counts words
// from kHidStatusOffset and is refused above kMaxStatusIndex.
bool HID_SDPLoader::parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) {
    // Other reports of the same total length are no status reply: their bytes are no word.
    if (reply.size() != sdp::kHidReplySize || reply[0] != sdp::kHidStatusReportId ||
        reply[sdp::kHidStatusReportCount] != sdp::kHidReplyReportId ||
        index > sdp::kMaxStatusIndex) {
        return false;
    }
    word |= sdp::littleEndianWord(reply, sdp::wordOffset(sdp::kHidStatusOffset, index));
    return true;
}
