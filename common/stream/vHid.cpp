/*
 * Wraps a platform HID device in a heap record stamped with kHidCheck; every call checks the stamp
 * before touching the device, and close zeroes it before freeing the record.
 */
#include <quillmark/vHid.h>

#include "platform/platform.h"

#include <new>

namespace {
constexpr uint16_t kHidCheck = 0x41D0;
} // namespace

struct vHid {
    uint16_t check;
    platform::HidDevice *device;
};

namespace {

bool valid(const vHid *device) {
    return device != nullptr && device->check == kHidCheck;
}

} // namespace

vErr vHid_Open(uint16_t vendorId, uint16_t productId, vHid **device) {
    // The out pointer is nulled before anything else, so a caller sees null on every failure after
    // this check.
    if (device == nullptr) {
        return vErrParam;
    }
    *device = nullptr;
    platform::HidDevice *opened = nullptr;
    vErr result = platform::hidOpen(vendorId, productId, &opened);
    if (result != vErrNone) {
        return result;
    }
    auto *record = new (std::nothrow) vHid{kHidCheck, opened};
    // If the record cannot be allocated, the device just opened is closed, so nothing is left
    // open.
    if (record == nullptr) {
        platform::hidClose(opened);
        return vErrMemory;
    }
    *device = record;
    return vErrNone;
}

vErr vHid_Write(vHid *device, const uint8_t *report, uint32_t length, uint32_t *written) {
    // The count is zeroed before validation, so a caller that passed it sees 0 even on vErrParam.
    if (written != nullptr) {
        *written = 0;
    }
    if (!valid(device) || report == nullptr || length == 0 || written == nullptr) {
        return vErrParam;
    }
    size_t went = 0;
    vErr result = platform::hidWrite(device->device, report, length, &went);
    *written = static_cast<uint32_t>(went);
    return result;
}

vErr vHid_Read(vHid *device, uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs,
               uint32_t *received) {
    if (received != nullptr) {
        *received = 0;
    }
    if (!valid(device) || buffer == nullptr || capacity == 0 || received == nullptr) {
        return vErrParam;
    }
    size_t got = 0;
    vErr result = platform::hidRead(device->device, buffer, capacity, &got, timeoutMs);
    *received = static_cast<uint32_t>(got);
    return result;
}

vErr vHid_Close(vHid **device) {
    if (device == nullptr || !valid(*device)) {
        return vErrParam;
    }
    // A second close through the same pointer gets vErrParam, since the caller's pointer is set to
    // null once the record is freed.
    platform::hidClose((*device)->device);
    (*device)->check = 0;
    delete *device;
    *device = nullptr;
    return vErrNone;
}
