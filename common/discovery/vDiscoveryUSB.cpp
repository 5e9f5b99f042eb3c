// USB discovery: every device of the family on the bus (real or simulated), one spec per serial
// number, so that the interfaces of one composite device count once.

#include "discovery/vDiscoveryReport.h"
#include "platform/platform.h"
#include "stream/vUsbSerialNumber.h"

#include <quillmark/vUsbIdentity.h>

#include <vector>

namespace {

constexpr size_t kMostDevices = 128;

struct FoundDevice {
    uint32_t serialNumber;
    uint8_t model;
};

bool hasFamilyInterface(const platform::UsbDeviceInfo &device) {
    for (uint8_t i = 0; i < device.interfaceCount; ++i) {
        const platform::UsbInterfaceInfo &candidate = device.interfaces[i];
        if (candidate.interfaceClass == V_FAMILY_INTERFACE_CLASS &&
            candidate.interfaceSubclass == V_FAMILY_INTERFACE_SUBCLASS &&
            candidate.interfaceProtocol == V_FAMILY_INTERFACE_PROTOCOL) {
            return true;
        }
    }
    return false;
}

// A family device carries the family vendor id, a product id below 0x1000 with its model in the
// low byte, and the family's interface.
bool isFamilyDevice(const platform::UsbDeviceInfo &device) {
    return device.vendorId == V_FAMILY_VENDOR_ID && (device.productId & 0xF000) == 0 &&
           hasFamilyInterface(device);
}

bool collectDevice(const platform::UsbDeviceInfo &device, void *reference) {
    auto &table = *static_cast<std::vector<FoundDevice> *>(reference);
    uint32_t serialNumber = 0;
    if (!isFamilyDevice(device) || !vUsbSerialNumber_Parse(device.serialNumber, &serialNumber) ||
        serialNumber == 0) {
        return true;
    }
    for (const FoundDevice &known : table) {
        if (known.serialNumber == serialNumber) {
            return true;
        }
    }
    table.push_back({serialNumber, static_cast<uint8_t>(device.productId & 0xFF)});
    return table.size() < kMostDevices;
}

linkSpec usbSpec(const FoundDevice &device) {
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serial_num = device.serialNumber;
    spec.model = device.model;
    // Kept here too, as USB specs always have.
    spec.ip_address = device.serialNumber;
    return spec;
}

} // namespace

uint8_t vDiscovery_EnumerateUSBModules(vDiscoveryCallback callback, void *reference) {
    std::vector<FoundDevice> table;
    table.reserve(kMostDevices);
    if (platform::usbEnumerate(V_FAMILY_VENDOR_ID, collectDevice, &table) != vErrNone) {
        return 0;
    }
    DiscoveryReport report(callback, reference);
    for (const FoundDevice &device : table) {
        if (!report.offer(usbSpec(device))) {
            break;
        }
    }
    return report.count();
}
