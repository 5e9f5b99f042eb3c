#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// One way of reaching an i.MX boot ROM: it carries the serial download protocol's reports and
// finds the status word in the ROM's replies, which differ in shape per transport.
class SDPLoader_Interface {
  public:
    SDPLoader_Interface() = default;
    SDPLoader_Interface(const SDPLoader_Interface &) = delete;
    SDPLoader_Interface &operator=(const SDPLoader_Interface &) = delete;
    virtual ~SDPLoader_Interface() = default;

    virtual bool open() = 0;
    // Writes one report (report id first); the bytes written, negative when the transport failed.
    virtual long write(const std::vector<uint8_t> &report) = 0;
    // Appends what arrives within timeoutMs to buffer; the number of bytes appended.
    virtual long read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) = 0;
    // ORs the little-endian status word of reply number index into word; false when the reply
    // does not have the expected size.
    virtual bool parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) = 0;
};
