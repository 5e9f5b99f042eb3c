/*
 * Opens a HID device through hidapi and wraps its handle in a HidDevice whose reads and writes
 * turn hidapi's int results into vErr codes. systemHidOpen takes a reference on the process-wide
 * library count before hid_open. Each HidapiDevice gives that reference back in its destructor
 * after closing its handle, so hid_exit runs only when the last reference goes.
 */
#include "platform/hid.h"

#include <hidapi.h>

#include <climits>
#include <mutex>
#include <new>

namespace platform {

namespace {

// hidapi is set up once for the process and finalised when its last device closes, so that two
// open devices never pull it down under each other.
std::mutex libraryMutex;
// References held: one per live HidapiDevice, plus one briefly while systemHidOpen opens; read and
// changed only under libraryMutex.
int openDevices = 0;

bool acquireLibrary() {
    std::lock_guard<std::mutex> lock(libraryMutex);
    // hid_init runs only on the step from 0 to 1; if it fails the count stays 0, so the next open
    // tries again.
    if (openDevices == 0 && hid_init() != 0) {
        return false;
    }
    ++openDevices;
    return true;
}

void releaseLibrary() {
    std::lock_guard<std::mutex> lock(libraryMutex);
    if (--openDevices == 0) {
        hid_exit();
    }
}

class HidapiDevice final : public HidDevice {
  public:
    explicit HidapiDevice(hid_device *handle) : handle_(handle) {}
    ~HidapiDevice() override {
        hid_close(handle_);
        releaseLibrary();
    }

    vErr write(const std::uint8_t *report, std::size_t length, std::size_t *written) override {
        int result = hid_write(handle_, report, length);
        if (result < 0) {
            return vErrIO;
        }
        *written = static_cast<std::size_t>(result);
        return vErrNone;
    }

    vErr read(std::uint8_t *buffer, std::size_t capacity, std::size_t *received,
              std::uint32_t timeoutMs) override {
        // hid_read_timeout takes an int, and a value like 4000000000 ms does not fit one, so
        // larger waits are clamped to INT_MAX.
        int wait = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
        int result = hid_read_timeout(handle_, buffer, capacity, wait);
        if (result < 0) {
            return vErrNotFound;
        }
        *received = static_cast<std::size_t>(result);
        // Zero bytes within the wait means nothing arrived; *received is then 0.
        return result == 0 ? vErrTimeout : vErrNone;
    }

  private:
    hid_device *handle_;
};

} // namespace

vErr systemHidOpen(std::uint16_t vendorId, std::uint16_t productId, HidDevice **device) {
    if (!acquireLibrary()) {
        return vErrResource;
    }
    hid_device *handle = hid_open(vendorId, productId, nullptr);
    if (handle == nullptr) {
        releaseLibrary();
        return vErrNotFound;
    }
    auto *opened = new (std::nothrow) HidapiDevice(handle);
    if (opened == nullptr) {
        hid_close(handle);
        releaseLibrary();
        return vErrMemory;
    }
    *device = opened;
    return vErrNone;
}

} // namespace platform
