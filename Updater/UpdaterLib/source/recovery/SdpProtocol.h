#pragma once
#include "recovery/SDPLoader_Interface.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The i.MX boot ROM's serial download protocol: its reports, replies and the commands this tool
// sends, over any SDPLoader_Interface transport.
namespace sdp {

// The boot ROM's USB identity.
constexpr uint16_t kVendorId = 0x1FC9;
constexpr uint16_t kProductId = 0x0130;

// Command report: id, then big-endian type, address, format, count and data, zero-filled. Over a
// serial line the ROM takes every kCommandSize bytes as one command, the id not being sent.
constexpr uint8_t kCommandReportId = 1;
constexpr size_t kCommandReportSize = 17;
constexpr size_t kCommandSize = kCommandReportSize - 1;
constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJumpAddress = 0x0B0B;
// The format byte: 32-bit accesses for registers; WRITE_FILE carries the same value.
constexpr uint8_t kWriteFileFormat = 0x20;
constexpr uint8_t kRegisterFormat = 0x20;

// Data report: id, then up to kDataChunk bytes of the file, the most the ROM takes over HID.
constexpr uint8_t kDataReportId = 2;
constexpr size_t kDataChunk = 1024;

// Replies: the ROM's HAB word, then the words it answers with (a status, or the memory a
// READ_REGISTER asked for). Over HID, report 3 (counted as 5 bytes) carries the HAB word and
// report 4 (65 bytes) the sixteen words after it, from right after its id; over serial the bare
// bytes carry them from offset 4.
constexpr uint8_t kHidStatusReportId = 3;
constexpr uint8_t kHidReplyReportId = 4;
constexpr size_t kHidStatusReportCount = 5;
constexpr size_t kHidReportCapacity = 65;
constexpr size_t kHidReplySize = 70;
constexpr size_t kHidStatusOffset = 6;
constexpr size_t kSerialStatusOffset = 4;
constexpr size_t kWordSize = 4;
constexpr size_t kMaxStatusIndex = 15;
constexpr uint32_t kCompleteStatus = 0x88888888;

constexpr int kStatusAttempts = 5;
constexpr uint32_t kReplyWaitMs = 100;
constexpr uint32_t kDefaultEntryAddress = 0x20000400;

// writeFile results.
enum WriteFileResult : int {
    kWriteOk = 0,
    kNoStatusBefore = 2,
    kAnsweredDuringData = 3,
    kBadCompletion = 4,
    // The transport took no report: a port nobody reads, a device gone.
    kTransportFailed = 5,
};

// The command report for type, address and count (format set for WRITE_FILE).
std::vector<uint8_t> buildCommand(uint16_t type, uint32_t address, uint32_t count);
// The little-endian word at offset of reply.
uint32_t littleEndianWord(const std::vector<uint8_t> &reply, size_t offset);
// The byte offset of word number index of a reply whose words start at firstWord.
constexpr size_t wordOffset(size_t firstWord, size_t index) {
    return firstWord + kWordSize * index;
}

} // namespace sdp

class SdpProtocol {
  public:
    SdpProtocol() = default;
    SdpProtocol(const SdpProtocol &) = delete;
    SdpProtocol &operator=(const SdpProtocol &) = delete;

    // Takes the transport; refused when one is set already or none is given.
    bool setLoader(std::unique_ptr<SDPLoader_Interface> loader);
    SDPLoader_Interface *loader() const { return loader_.get(); }

    // True when the ROM answered ERROR_STATUS with a status reply, within five tries.
    bool readStatus();
    // Writes the bytes to address: a sdp::WriteFileResult.
    int writeFile(const std::vector<uint8_t> &bytes, uint32_t address);
    // The ROM's answer to READ_REGISTER of count bytes from address (at most the sixteen words
    // one reply carries); empty when there was none.
    std::vector<uint8_t> readRegister(uint32_t address, uint32_t count);
    void jumpAddress(uint32_t address);

  private:
    long send(const std::vector<uint8_t> &report, const char *label);

    std::unique_ptr<SDPLoader_Interface> loader_;
};
