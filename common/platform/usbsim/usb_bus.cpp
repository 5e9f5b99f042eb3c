// The USB-bus functions of platform.h for every backend: each call goes to the simulated bus when
// QM_USB_SIM names one, else to the system's USB stack.

#include "platform/usb_bus.h"

#include <cstdlib>

namespace platform {

// An unset or empty QM_USB_SIM selects the system stack; the variable is read again on every call,
// so each function below picks its backend on its own.
const char *simulatedUsbBusSocket() {
    const char *simulator = std::getenv("QM_USB_SIM");
    return simulator != nullptr && simulator[0] != '\0' ? simulator : nullptr;
}

vErr usbEnumerate(std::uint16_t vendorId, UsbEnumerateCallback callback, void *reference) {
    if (callback == nullptr) {
        return vErrParam;
    }
    const char *simulator = simulatedUsbBusSocket();
    return simulator != nullptr ? simulatedUsbEnumerate(simulator, vendorId, callback, reference)
                                : systemUsbEnumerate(vendorId, callback, reference);
}

vErr usbOpen(std::uint64_t location, std::uint8_t interfaceNumber, UsbHandle **handle) {
    if (handle == nullptr) {
        return vErrParam;
    }
    *handle = nullptr;
    const char *simulator = simulatedUsbBusSocket();
    return simulator != nullptr ? simulatedUsbOpen(simulator, location, interfaceNumber, handle)
                                : systemUsbOpen(location, interfaceNumber, handle);
}

vErr usbBulkRead(UsbHandle *handle, std::uint8_t endpoint, std::uint8_t *buffer,
                 std::size_t capacity, std::size_t *received, std::uint32_t timeoutMs) {
    *received = 0;
    // received is zeroed above, before these checks, so it must be non-null and a rejected call
    // reports 0 bytes; a zero capacity is not refused here, unlike in hidRead.
    if (handle == nullptr || buffer == nullptr) {
        return vErrParam;
    }
    return handle->bulkRead(endpoint, buffer, capacity, received, timeoutMs);
}

vErr usbBulkWrite(UsbHandle *handle, std::uint8_t endpoint, const std::uint8_t *data,
                  std::size_t length, std::size_t *sent, std::uint32_t timeoutMs) {
    *sent = 0;
    // Unlike hidWrite, a zero length is passed on to the handle.
    if (handle == nullptr || data == nullptr) {
        return vErrParam;
    }
    return handle->bulkWrite(endpoint, data, length, sent, timeoutMs);
}

vErr usbResetPipe(UsbHandle *handle, std::uint8_t endpoint) {
    if (handle == nullptr) {
        return vErrParam;
    }
    return handle->resetPipe(endpoint);
}

// Deleting a null handle does nothing.
void usbClose(UsbHandle *handle) {
    delete handle;
}

} // namespace platform
