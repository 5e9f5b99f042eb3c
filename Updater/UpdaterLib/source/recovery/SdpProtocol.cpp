/*
 * Builds SDP command reports and drives the i.MX boot ROM through the transport an SdpProtocol
 * owns. Each operation sends a big-endian command report, waits for a reply, and lets the
 * transport find the status word in it. writeFile first checks that the ROM answers ERROR_STATUS,
 * then streams the file in data reports and checks the completion word. Every report and reply is
 * logged as hex. setLoader must succeed first: readStatus, readRegister and jumpAddress return
 * early without a transport, but send itself does not check.
 */
#include "recovery/SdpProtocol.h"

#include "Messages.h"

#include <algorithm>
#include <string>

namespace sdp {

namespace {

// Only WRITE_FILE and READ_REGISTER carry a format byte; any other type sends 0 in that position.
uint8_t formatOf(uint16_t type) {
    switch (type) {
    case kWriteFile:
        return kWriteFileFormat;
    case kReadRegister:
        return kRegisterFormat;
    default:
        return 0;
    }
}

} // namespace

// Example: buildCommand(kWriteFile, 0x20000400, 0x100) appends 01, 04 04, 20 00 04 00, 20, 00 00
// 01 00 (12 bytes), and the resize zero-fills it to the 17-byte report.
std::vector<uint8_t> buildCommand(uint16_t type, uint32_t address, uint32_t count) {
    std::vector<uint8_t> report{kCommandReportId};
    // Writes the low `bytes` bytes of value, most significant first; a type of 0x0404 with bytes 2
    // gives 04 04.
    auto append = [&report](uint32_t value, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
            report.push_back(static_cast<uint8_t>(value >> shift));
        }
    };
    append(type, 2);
    append(address, 4);
    append(formatOf(type), 1);
    append(count, 4);
    report.resize(kCommandReportSize, 0);
    return report;
}

// reply must hold offset + 4 bytes; parseStatus checks the size before calling this.
uint32_t littleEndianWord(const std::vector<uint8_t> &reply, size_t offset) {
    return static_cast<uint32_t>(reply[offset]) | static_cast<uint32_t>(reply[offset + 1]) << 8 |
           static_cast<uint32_t>(reply[offset + 2]) << 16 |
           static_cast<uint32_t>(reply[offset + 3]) << 24;
}

} // namespace sdp

namespace {

void logBytes(const std::vector<uint8_t> &bytes) {
    std::string text;
    // Four bytes fit at most two hex digits, the space and the terminator.
    char number[4];
    for (uint8_t byte : bytes) {
        std::snprintf(number, sizeof number, "%X ", byte);
        text += number;
    }
    debugPrint(DEBUG_iMXSerial, "%s\n", text.c_str());
}

std::vector<uint8_t> readReply(SDPLoader_Interface &loader, uint32_t timeoutMs, const char *label) {
    std::vector<uint8_t> reply;
    // The count is only logged; the reply holds whatever was appended and may be empty.
    long count = loader.read(reply, timeoutMs);
    debugPrint(DEBUG_iMXSerial, "%s%ld\n", label, count);
    logBytes(reply);
    return reply;
}

} // namespace

bool SdpProtocol::setLoader(std::unique_ptr<SDPLoader_Interface> loader) {
    // A second transport is refused so the one already owned stays in place; a null transport is
    // refused too.
    if (loader_ != nullptr || loader == nullptr) {
        return false;
    }
    loader_ = std::move(loader);
    return true;
}

long SdpProtocol::send(const std::vector<uint8_t> &report, const char *label) {
    long written = loader_->write(report);
    debugPrint(DEBUG_iMXSerial, "%s%ld\n", label, written);
    logBytes(report);
    return written;
}

bool SdpProtocol::readStatus() {
    if (loader_ == nullptr) {
        return false;
    }
    // Each try sends ERROR_STATUS again, and a reply of the wrong size leads to the next try, up
    // to kStatusAttempts.
    for (int attempt = 0; attempt < sdp::kStatusAttempts; ++attempt) {
        if (send(sdp::buildCommand(sdp::kErrorStatus, 0, 0), "bytesWritten: ") < 0) {
            // A transport that takes nothing will not take the next try either.
            debugPrint(DEBUG_iMXSerial, "Error: iMX device takes no reports\n");
            return false;
        }
        std::vector<uint8_t> reply = readReply(*loader_, sdp::kReplyWaitMs, "Read Data: ");
        // Starts at 0 because parseStatus ORs into it; here only the fact that a status reply
        // arrived matters.
        uint32_t word = 0;
        if (loader_->parseStatus(reply, 0, word)) {
            return true;
        }
    }
    debugPrint(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SdpProtocol::writeFile(const std::vector<uint8_t> &bytes, uint32_t address) {
    if (!readStatus()) {
        return sdp::kNoStatusBefore;
    }
    auto count = static_cast<uint32_t>(bytes.size());
    if (send(sdp::buildCommand(sdp::kWriteFile, address, count), "Write Res: ") < 0) {
        return sdp::kTransportFailed;
    }
    long total = 0;
    size_t sent = 0;
    // Example: 2500 bytes go as chunks of 1024, 1024 and 452, each report one byte longer for the
    // id.
    for (int loop = 0; sent < bytes.size(); ++loop) {
        // The ROM speaks during the data only to refuse it.
        if (!readReply(*loader_, 0, "Read Data: ").empty()) {
            debugPrint(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return sdp::kAnsweredDuringData;
        }
        size_t chunk = std::min(sdp::kDataChunk, bytes.size() - sent);
        std::vector<uint8_t> report(chunk + 1);
        report[0] = sdp::kDataReportId;
        std::copy_n(bytes.begin() + static_cast<long>(sent), chunk, report.begin() + 1);
        long written = loader_->write(report);
        // sent moves on before the error check, so the failure log reports the chunk's start as
        // sent - chunk.
        sent += chunk;
        if (written < 0) {
            debugPrint(DEBUG_iMXSerial, "Error: iMX device takes no data at %zu\n", sent - chunk);
            return sdp::kTransportFailed;
        }
        total += written;
        debugPrint(DEBUG_iMXSerial, "Write Res: %ld , Total: %ld, Loop: %d, tell: %zu, size: %zu\n",
                   written, total, loop, sent, report.size());
    }
    debugPrint(DEBUG_iMXSerial, "Written Bytes: %ld\n", total);
    std::vector<uint8_t> reply = readReply(*loader_, sdp::kReplyWaitMs, "Data Read: ");
    uint32_t word = 0;
    // Success needs a reply of the right size whose word is exactly kCompleteStatus.
    if (loader_->parseStatus(reply, 0, word) && word == sdp::kCompleteStatus) {
        debugPrint(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return sdp::kWriteOk;
    }
    debugPrint(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return sdp::kBadCompletion;
}

std::vector<uint8_t> SdpProtocol::readRegister(uint32_t address, uint32_t count) {
    if (loader_ == nullptr ||
        send(sdp::buildCommand(sdp::kReadRegister, address, count), "Write Res: ") < 0) {
        return {};
    }
    return readReply(*loader_, sdp::kReplyWaitMs, "Read Data: ");
}

void SdpProtocol::jumpAddress(uint32_t address) {
    if (loader_ == nullptr) {
        return;
    }
    // The write result and the reply are only logged; the caller learns nothing about success.
    send(sdp::buildCommand(sdp::kJumpAddress, address, 0), "Write Res: ");
    readReply(*loader_, sdp::kReplyWaitMs, "Read Data: ");
}
