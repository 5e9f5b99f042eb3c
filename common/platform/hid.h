#pragma once
// The two backends behind the HID functions of platform.h: the system's HID access for real
// devices (hidapi on Linux, the HID class driver on Windows) and a HID interface on the simulated
// USB bus. A device remembers the backend that opened it.

#include "platform/platform.h"

namespace platform {

struct HidDevice {
    HidDevice() = default;
    HidDevice(const HidDevice &) = delete;
    HidDevice &operator=(const HidDevice &) = delete;
    virtual ~HidDevice() = default;

    virtual vErr write(const std::uint8_t *report, std::size_t length, std::size_t *written) = 0;
    virtual vErr read(std::uint8_t *buffer, std::size_t capacity, std::size_t *received,
                      std::uint32_t timeoutMs) = 0;
};

vErr systemHidOpen(std::uint16_t vendorId, std::uint16_t productId, HidDevice **device);
// The first HID interface (class 3) of a device with these ids on the simulated bus at
// socketPath; its interrupt pipes carry the reports.
vErr simulatedHidOpen(const char *socketPath, std::uint16_t vendorId, std::uint16_t productId,
                      HidDevice **device);

} // namespace platform
