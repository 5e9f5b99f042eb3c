// A HID device on the simulated USB bus: its HID interface's interrupt IN and OUT pipes carry
// one whole report per transfer, report id first, as hidapi hands them over on real USB.

#include "platform/hid.h"
#include "platform/usb_bus.h"

#include <new>

namespace platform {

namespace {

// A HID interface is chosen by this class code alone; subclass and protocol are not looked at.
constexpr std::uint8_t kHidClass = 3;
// Bit 7 of an endpoint address marks an IN endpoint, so 0x81 is IN endpoint 1 and 0x01 is OUT
// endpoint 1.
constexpr std::uint8_t kDirectionIn = 0x80;

// Search state passed through the enumeration's void pointer: productId is the input, found stops
// the walk, and findHidInterface fills the rest once a usable interface turns up.
struct HidLocation {
    std::uint16_t productId;
    bool found;
    std::uint64_t location;
    std::uint8_t interfaceNumber;
    std::uint8_t inEndpoint;
    std::uint8_t outEndpoint;
};

bool findHidInterface(const UsbDeviceInfo &device, HidLocation *wanted) {
    for (std::uint8_t i = 0; i < device.interfaceCount; ++i) {
        const UsbInterfaceInfo &interface = device.interfaces[i];
        if (interface.interfaceClass != kHidClass) {
            continue;
        }
        // These are cleared for each HID interface, so endpoints of an earlier interface that
        // lacked a pair are not mixed in; if one interface has several interrupt endpoints in one
        // direction, the last one listed wins.
        wanted->inEndpoint = 0;
        wanted->outEndpoint = 0;
        for (std::uint8_t e = 0; e < interface.endpointCount; ++e) {
            const UsbEndpointInfo &endpoint = interface.endpoints[e];
            if (endpoint.type == UsbEndpointType::interrupt) {
                std::uint8_t &slot = (endpoint.address & kDirectionIn) != 0 ? wanted->inEndpoint
                                                                            : wanted->outEndpoint;
                slot = endpoint.address;
            }
        }
        // Only an interface with both an interrupt IN and an interrupt OUT endpoint is taken, and
        // the first such HID interface is used.
        if (wanted->inEndpoint != 0 && wanted->outEndpoint != 0) {
            wanted->location = device.location;
            wanted->interfaceNumber = interface.number;
            return true;
        }
    }
    return false;
}

bool visitDevice(const UsbDeviceInfo &device, void *reference) {
    auto *wanted = static_cast<HidLocation *>(reference);
    if (device.productId == wanted->productId && findHidInterface(device, wanted)) {
        wanted->found = true;
    }
    // Returning false ends the enumeration at the first match; the vendor id was already passed to
    // the list request.
    return !wanted->found;
}

class SimulatedHidDevice final : public HidDevice {
  public:
    SimulatedHidDevice(UsbHandle *handle, const HidLocation &where)
        : handle_(handle), in_(where.inEndpoint), out_(where.outEndpoint) {}
    // The device owns the handle, and closing it here also ends the simulator's claim on the
    // interface.
    ~SimulatedHidDevice() override { usbClose(handle_); }

    vErr write(const std::uint8_t *report, std::size_t length, std::size_t *written) override {
        return handle_->bulkWrite(out_, report, length, written, kWriteTimeoutMs);
    }

    vErr read(std::uint8_t *buffer, std::size_t capacity, std::size_t *received,
              std::uint32_t timeoutMs) override {
        return handle_->bulkRead(in_, buffer, capacity, received, timeoutMs);
    }

  private:
    static constexpr std::uint32_t kWriteTimeoutMs = 1000;
    UsbHandle *handle_;
    std::uint8_t in_;
    std::uint8_t out_;
};

} // namespace

vErr simulatedHidOpen(const char *socketPath, std::uint16_t vendorId, std::uint16_t productId,
                      HidDevice **device) {
    HidLocation wanted{productId, false, 0, 0, 0, 0};
    vErr result = simulatedUsbEnumerate(socketPath, vendorId, visitDevice, &wanted);
    if (result != vErrNone) {
        // A simulator that is not listening counts as the device being absent, not as a connection
        // fault.
        return result == vErrConnection ? vErrNotFound : result;
    }
    if (!wanted.found) {
        return vErrNotFound;
    }
    UsbHandle *handle = nullptr;
    result = simulatedUsbOpen(socketPath, wanted.location, wanted.interfaceNumber, &handle);
    if (result != vErrNone) {
        return result;
    }
    auto *opened = new (std::nothrow) SimulatedHidDevice(handle, wanted);
    if (opened == nullptr) {
        usbClose(handle);
        return vErrMemory;
    }
    *device = opened;
    return vErrNone;
}

} // namespace platform
