// The HID functions of platform.h for every backend: a device is opened on the simulated bus when
// QM_USB_SIM names one, else through the system's HID access.

#include "platform/hid.h"
#include "platform/usb_bus.h"

namespace platform {

vErr hidOpen(std::uint16_t vendorId, std::uint16_t productId, HidDevice **device) {
    if (device == nullptr) {
        return vErrParam;
    }
    *device = nullptr;
    const char *simulator = simulatedUsbBusSocket();
    return simulator != nullptr ? simulatedHidOpen(simulator, vendorId, productId, device)
                                : systemHidOpen(vendorId, productId, device);
}

vErr hidWrite(HidDevice *device, const std::uint8_t *report, std::size_t length,
              std::size_t *written) {
    *written = 0;
    if (device == nullptr || report == nullptr || length == 0) {
        return vErrParam;
    }
    return device->write(report, length, written);
}

vErr hidRead(HidDevice *device, std::uint8_t *buffer, std::size_t capacity, std::size_t *received,
             std::uint32_t timeoutMs) {
    *received = 0;
    if (device == nullptr || buffer == nullptr || capacity == 0) {
        return vErrParam;
    }
    return device->read(buffer, capacity, received, timeoutMs);
}

void hidClose(HidDevice *device) {
    delete device;
}

} // namespace platform
