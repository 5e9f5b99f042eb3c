// The real USB bus through SetupAPI and WinUSB. The family's driver package binds WinUSB to the
// family interface and registers it under one device-interface class: every present interface
// of that class is one device here (the interface of a composite device counts on its own), named
// by a hash of its interface path, which stays the same while the device is plugged in.

#include "platform/usb_bus.h"
#include "platform/win32/device_interfaces.h"
#include "platform/win32/overlapped_request.h"

#include <quillmark/vUsbIdentity.h>

#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace platform {

namespace {

// The device-interface class of the family interface, as the family's driver package registers
// it for WinUSB.
constexpr GUID kFamilyInterfaceClass = {
    0x5d1e3a47, 0x0c92, 0x4f6b, {0xa8, 0x3e, 0x71, 0xc4, 0x2b, 0x9f, 0x06, 0xd5}};

// ---- what the instance id tells ----

// The hexadecimal number after key ("VID_", "PID_", "MI_") in the instance id's second part.
bool hexAfter(const std::string &instanceId, const char *key, std::uint16_t *value) {
    std::string::size_type at = instanceId.find(key);
    if (at == std::string::npos || at > instanceId.find('\\', instanceId.find('\\') + 1)) {
        return false;
    }
    *value = static_cast<std::uint16_t>(
        std::strtoul(instanceId.c_str() + at + std::strlen(key), nullptr, 16));
    return true;
}

// The serial-number string is the instance id's last part. A device without one gets a part
// that Windows makes up, with "&" in it, which no serial number has.
void copySerialNumber(const std::string &instanceId, UsbDeviceInfo *info) {
    std::string serial = instanceId.substr(instanceId.rfind('\\') + 1);
    if (serial.find('&') != std::string::npos || serial.size() >= sizeof info->serialNumber) {
        return;
    }
    std::memcpy(info->serialNumber, serial.c_str(), serial.size() + 1);
}

bool isCompositeFunction(const PresentInterface &present) {
    return _stricmp(present.parentService.c_str(), "usbccgp") == 0;
}

// An interface of a composite device carries the serial number in its parent's instance id.
bool readIdentity(const PresentInterface &present, UsbDeviceInfo *info) {
    if (!hexAfter(present.instanceId, "VID_", &info->vendorId) ||
        !hexAfter(present.instanceId, "PID_", &info->productId)) {
        return false;
    }
    copySerialNumber(isCompositeFunction(present) ? present.parentId : present.instanceId, info);
    return true;
}

// FNV-1a over the path's characters.
std::uint64_t locationOf(const std::wstring &path) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (wchar_t unit : path) {
        hash = (hash ^ static_cast<std::uint16_t>(unit)) * 0x100000001b3u;
    }
    return hash;
}

// ---- WinUSB ----

vErr openError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
        return vErrNotFound;
    case ERROR_ACCESS_DENIED: // WinUSB lets one handle at a time have the device
    case ERROR_SHARING_VIOLATION:
        return vErrBusy;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return vErrMemory;
    default:
        return vErrIO;
    }
}

vErr transferError(DWORD error) {
    switch (error) {
    case ERROR_SEM_TIMEOUT:
        return vErrTimeout;
    case ERROR_OPERATION_ABORTED:
        return vErrCancel;
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
        return vErrNotFound;
    default:
        return vErrIO;
    }
}

HANDLE openDevice(const std::wstring &path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

bool describeInterface(WINUSB_INTERFACE_HANDLE handle, UsbInterfaceInfo *out) {
    USB_INTERFACE_DESCRIPTOR setting{};
    if (WinUsb_QueryInterfaceSettings(handle, 0, &setting) == 0) {
        return false;
    }
    *out = UsbInterfaceInfo{};
    out->number = setting.bInterfaceNumber;
    out->interfaceClass = setting.bInterfaceClass;
    out->interfaceSubclass = setting.bInterfaceSubClass;
    out->interfaceProtocol = setting.bInterfaceProtocol;
    for (UCHAR e = 0; e < setting.bNumEndpoints && out->endpointCount < kUsbMaxEndpoints; ++e) {
        WINUSB_PIPE_INFORMATION pipe{};
        if (WinUsb_QueryPipe(handle, 0, e, &pipe) != 0) {
            out->endpoints[out->endpointCount++] = {
                pipe.PipeId, static_cast<UsbEndpointType>(pipe.PipeType), pipe.MaximumPacketSize};
        }
    }
    return true;
}

// WinUSB and the device handle under it, released together.
struct WinusbDevice {
    WinusbDevice() = default;
    WinusbDevice(const WinusbDevice &) = delete;
    WinusbDevice &operator=(const WinusbDevice &) = delete;
    ~WinusbDevice() {
        if (first != nullptr) {
            WinUsb_Free(first);
        }
        if (device != INVALID_HANDLE_VALUE) {
            CloseHandle(device);
        }
    }
    // ERROR_SUCCESS, or why the device could not be opened.
    DWORD open(const std::wstring &path) {
        device = openDevice(path);
        if (device == INVALID_HANDLE_VALUE || WinUsb_Initialize(device, &first) == 0) {
            first = nullptr;
            return GetLastError();
        }
        return ERROR_SUCCESS;
    }

    HANDLE device = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE first = nullptr;
};

// The first interface, then the interfaces associated with it.
void describeInterfaces(const WinusbDevice &opened, UsbDeviceInfo *info) {
    if (describeInterface(opened.first, &info->interfaces[0])) {
        info->interfaceCount = 1;
    }
    WINUSB_INTERFACE_HANDLE associated = nullptr;
    for (UCHAR index = 0; info->interfaceCount < kUsbMaxInterfaces &&
                          WinUsb_GetAssociatedInterface(opened.first, index, &associated) != 0;
         ++index) {
        if (describeInterface(associated, &info->interfaces[info->interfaceCount])) {
            ++info->interfaceCount;
        }
        WinUsb_Free(associated);
    }
}

// A device that another handle holds cannot be opened to read its descriptors. Its class says it
// is the family interface (the number of a composite device's interface is in its instance id);
// its pipes are known only to the one that holds it.
void describeHeldInterface(const PresentInterface &present, UsbDeviceInfo *info) {
    std::uint16_t number = 0;
    hexAfter(present.instanceId, "MI_", &number);
    UsbInterfaceInfo &family = info->interfaces[0];
    family = UsbInterfaceInfo{};
    family.number = static_cast<std::uint8_t>(number);
    family.interfaceClass = V_FAMILY_INTERFACE_CLASS;
    family.interfaceSubclass = V_FAMILY_INTERFACE_SUBCLASS;
    family.interfaceProtocol = V_FAMILY_INTERFACE_PROTOCOL;
    info->interfaceCount = 1;
}

void describeDevice(const PresentInterface &present, UsbDeviceInfo *info) {
    WinusbDevice opened;
    DWORD error = opened.open(present.path);
    if (error == ERROR_SUCCESS) {
        describeInterfaces(opened, info);
    } else if (openError(error) == vErrBusy) {
        describeHeldInterface(present, info);
    }
}

// The pipe policies the link wants: a stalled transfer fails and its stall is cleared at once,
// and a pipe is reset when the device resumes. Raw I/O stays off, since it would refuse reads
// that are not a whole number of packets, and callers read any length.
void setPipePolicies(WINUSB_INTERFACE_HANDLE handle, const UsbInterfaceInfo &claimedInterface) {
    UCHAR on = TRUE;
    for (std::uint8_t e = 0; e < claimedInterface.endpointCount; ++e) {
        UCHAR pipe = claimedInterface.endpoints[e].address;
        WinUsb_SetPipePolicy(handle, pipe, AUTO_CLEAR_STALL, sizeof on, &on);
        WinUsb_SetPipePolicy(handle, pipe, RESET_PIPE_ON_RESUME, sizeof on, &on);
    }
}

class WinusbHandle final : public UsbHandle {
  public:
    WinusbHandle(HANDLE device, WINUSB_INTERFACE_HANDLE first, WINUSB_INTERFACE_HANDLE claimed,
                 const UsbInterfaceInfo &claimedInterface)
        : device_(device), first_(first), claimed_(claimed), interface_(claimedInterface) {}
    ~WinusbHandle() override {
        for (std::uint8_t e = 0; e < interface_.endpointCount; ++e) {
            WinUsb_AbortPipe(claimed_, interface_.endpoints[e].address);
        }
        if (claimed_ != first_) {
            WinUsb_Free(claimed_);
        }
        WinUsb_Free(first_);
        CloseHandle(device_);
    }

    vErr bulkRead(std::uint8_t endpoint, std::uint8_t *buffer, std::size_t capacity,
                  std::size_t *received, std::uint32_t timeoutMs) override {
        OverlappedRequest request;
        if (!request.ready()) {
            return vErrIO;
        }
        BOOL started = WinUsb_ReadPipe(claimed_, endpoint, buffer, transferLength(capacity),
                                       nullptr, request.get());
        return finish(request, started, endpoint, received, timeoutMs);
    }

    vErr bulkWrite(std::uint8_t endpoint, const std::uint8_t *data, std::size_t length,
                   std::size_t *sent, std::uint32_t timeoutMs) override {
        OverlappedRequest request;
        if (!request.ready()) {
            return vErrIO;
        }
        BOOL started = WinUsb_WritePipe(claimed_, endpoint, const_cast<std::uint8_t *>(data),
                                        transferLength(length), nullptr, request.get());
        return finish(request, started, endpoint, sent, timeoutMs);
    }

    vErr resetPipe(std::uint8_t endpoint) override {
        return WinUsb_ResetPipe(claimed_, endpoint) != 0 ? vErrNone : transferError(GetLastError());
    }

  private:
    static ULONG transferLength(std::size_t length) {
        return static_cast<ULONG>(std::min<std::size_t>(length, MAXDWORD));
    }

    // A transfer still running when the time is up is aborted; what it moved meanwhile counts.
    // A failed transfer whose pipe can be reset had stalled (the reset clears it); one whose
    // pipe cannot be reset any more lost its device.
    vErr finish(OverlappedRequest &request, BOOL started, std::uint8_t endpoint, std::size_t *moved,
                std::uint32_t timeoutMs) {
        bool timedOut = !request.await(started, timeoutMs);
        if (timedOut) {
            WinUsb_AbortPipe(claimed_, endpoint);
        }
        DWORD transferred = 0;
        DWORD error = request.outcome(device_, &transferred);
        *moved = transferred;
        if (error == ERROR_SUCCESS || (timedOut && transferred > 0)) {
            return vErrNone;
        }
        if (timedOut) {
            return vErrTimeout;
        }
        if (error == ERROR_GEN_FAILURE) {
            return WinUsb_ResetPipe(claimed_, endpoint) != 0 ? vErrTimeout : vErrNotFound;
        }
        return transferError(error);
    }

    HANDLE device_;
    WINUSB_INTERFACE_HANDLE first_;
    WINUSB_INTERFACE_HANDLE claimed_;
    UsbInterfaceInfo interface_;
};

// The handle of the interface with this number: the first one or an associated one, which the
// caller frees unless it is the first.
bool findInterface(WINUSB_INTERFACE_HANDLE first, std::uint8_t number,
                   WINUSB_INTERFACE_HANDLE *found, UsbInterfaceInfo *info) {
    if (describeInterface(first, info) && info->number == number) {
        *found = first;
        return true;
    }
    WINUSB_INTERFACE_HANDLE associated = nullptr;
    for (UCHAR index = 0; WinUsb_GetAssociatedInterface(first, index, &associated) != 0; ++index) {
        if (describeInterface(associated, info) && info->number == number) {
            *found = associated;
            return true;
        }
        WinUsb_Free(associated);
    }
    return false;
}

// The present interface the location names; false when it is gone.
bool findPresent(std::uint64_t location, PresentInterface *found) {
    std::vector<PresentInterface> present;
    if (!presentInterfaces(kFamilyInterfaceClass, &present)) {
        return false;
    }
    for (PresentInterface &candidate : present) {
        if (locationOf(candidate.path) == location) {
            *found = std::move(candidate);
            return true;
        }
    }
    return false;
}

} // namespace

vErr systemUsbEnumerate(std::uint16_t vendorId, UsbEnumerateCallback callback, void *reference) {
    std::vector<PresentInterface> present;
    if (!presentInterfaces(kFamilyInterfaceClass, &present)) {
        return vErrIO;
    }
    for (const PresentInterface &candidate : present) {
        UsbDeviceInfo info{};
        if (!readIdentity(candidate, &info) || (vendorId != 0 && info.vendorId != vendorId)) {
            continue;
        }
        info.location = locationOf(candidate.path);
        describeDevice(candidate, &info);
        if (!callback(info, reference)) {
            break;
        }
    }
    return vErrNone;
}

vErr systemUsbOpen(std::uint64_t location, std::uint8_t interfaceNumber, UsbHandle **handle) {
    PresentInterface present;
    if (!findPresent(location, &present)) {
        return vErrNotFound;
    }
    WinusbDevice opened;
    DWORD error = opened.open(present.path);
    if (error != ERROR_SUCCESS) {
        return openError(error);
    }
    WINUSB_INTERFACE_HANDLE claimed = nullptr;
    UsbInterfaceInfo claimedInterface{};
    if (!findInterface(opened.first, interfaceNumber, &claimed, &claimedInterface)) {
        return vErrNotFound;
    }
    setPipePolicies(claimed, claimedInterface);
    *handle =
        new (std::nothrow) WinusbHandle(opened.device, opened.first, claimed, claimedInterface);
    if (*handle == nullptr) {
        if (claimed != opened.first) {
            WinUsb_Free(claimed);
        }
        return vErrMemory;
    }
    // The handle owns them now.
    opened.device = INVALID_HANDLE_VALUE;
    opened.first = nullptr;
    return vErrNone;
}

} // namespace platform
