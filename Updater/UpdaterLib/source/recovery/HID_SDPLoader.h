#pragma once
#include "recovery/SDPLoader_Interface.h"
#include "recovery/SdpProtocol.h"

#include <quillmark/vHid.h>

#include <array>

// The boot ROM as a USB HID device.
class HID_SDPLoader final : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;

    bool open() override;
    long write(const std::vector<uint8_t> &report) override;
    // Every input report that comes within timeoutMs of the one before; a status report (id 3)
    // counts as its id and four bytes.
    long read(std::vector<uint8_t> &buffer, uint32_t timeoutMs) override;
    // Only a full status reply (report 3 and report 4) carries the word.
    bool parseStatus(const std::vector<uint8_t> &reply, size_t index, uint32_t &word) override;

    // Appends one input report of received bytes (1 to its size) as read takes it; the number
    // of bytes appended.
    static size_t appendReport(std::vector<uint8_t> &buffer,
                               const std::array<uint8_t, sdp::kHidReportCapacity> &report,
                               uint32_t received);

  private:
    uint16_t vendorId_;
    uint16_t productId_;
    vHid *device_ = nullptr;
};
