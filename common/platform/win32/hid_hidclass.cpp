// HID devices through the HID class driver: SetupAPI lists the present HID interfaces, hid.dll
// tells each one's ids and report sizes, and reports move by overlapped ReadFile and WriteFile.
// Reports travel as they do through hidapi elsewhere: report id first, and no id byte at all for
// a device without numbered reports.

#include "platform/hid.h"
#include "platform/win32/device_interfaces.h"
#include "platform/win32/overlapped_request.h"

#include <windows.h>
// MinGW's hid.dll header declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace platform {

namespace {

// A device that takes no report for this long is not listening.
constexpr DWORD kWriteTimeoutMs = 1000;
constexpr std::uint8_t kUnnumberedReport = 0;

struct ReportSizes {
    USHORT input;
    USHORT output;
};

bool readReportSizes(HANDLE handle, ReportSizes *sizes) {
    PHIDP_PREPARSED_DATA parsed = nullptr;
    if (HidD_GetPreparsedData(handle, &parsed) == 0) {
        return false;
    }
    HIDP_CAPS capabilities{};
    bool read = HidP_GetCaps(parsed, &capabilities) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(parsed);
    *sizes = {capabilities.InputReportByteLength, capabilities.OutputReportByteLength};
    return read;
}

// The ids are read through a handle without access rights, which even a device this user may not
// read or write gives.
bool hasIds(const std::wstring &path, std::uint16_t vendorId, std::uint16_t productId) {
    HANDLE probe = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    bool matches = HidD_GetAttributes(probe, &attributes) != 0 && attributes.VendorID == vendorId &&
                   attributes.ProductID == productId;
    CloseHandle(probe);
    return matches;
}

class HidclassDevice final : public HidDevice {
  public:
    HidclassDevice(HANDLE handle, const ReportSizes &sizes)
        : handle_(handle), input_(sizes.input), outputLength_(sizes.output) {}
    ~HidclassDevice() override {
        CancelIoEx(handle_, nullptr);
        CloseHandle(handle_);
    }

    // Windows takes whole output reports only: a shorter one is filled up with zeros.
    vErr write(const std::uint8_t *report, std::size_t length, std::size_t *written) override {
        std::vector<std::uint8_t> whole(report, report + length);
        whole.resize(std::max<std::size_t>(length, outputLength_), 0);
        OverlappedRequest request;
        if (!request.ready()) {
            return vErrIO;
        }
        BOOL started = WriteFile(handle_, whole.data(), static_cast<DWORD>(whole.size()), nullptr,
                                 request.get());
        DWORD went = 0;
        bool timedOut = false;
        DWORD error = request.finishWithin(handle_, started, kWriteTimeoutMs, &went, &timedOut);
        if (error != ERROR_SUCCESS || went < whole.size()) {
            return timedOut ? vErrTimeout : vErrIO;
        }
        *written = length;
        return vErrNone;
    }

    vErr read(std::uint8_t *buffer, std::size_t capacity, std::size_t *received,
              std::uint32_t timeoutMs) override {
        OverlappedRequest request;
        if (!request.ready()) {
            return vErrIO;
        }
        BOOL started = ReadFile(handle_, input_.data(), static_cast<DWORD>(input_.size()), nullptr,
                                request.get());
        DWORD got = 0;
        bool timedOut = false;
        DWORD error = request.finishWithin(handle_, started, timeoutMs, &got, &timedOut);
        if (error != ERROR_SUCCESS) {
            return timedOut && error == ERROR_OPERATION_ABORTED ? vErrTimeout : vErrNotFound;
        }
        handOver(got, buffer, capacity, received);
        return vErrNone;
    }

  private:
    void handOver(std::size_t got, std::uint8_t *buffer, std::size_t capacity,
                  std::size_t *received) const {
        const std::uint8_t *report = input_.data();
        if (got > 0 && report[0] == kUnnumberedReport) {
            ++report;
            --got;
        }
        *received = std::min(got, capacity);
        std::memcpy(buffer, report, *received);
    }

    HANDLE handle_;
    std::vector<std::uint8_t> input_; // one whole input report
    std::size_t outputLength_;
};

} // namespace

vErr systemHidOpen(std::uint16_t vendorId, std::uint16_t productId, HidDevice **device) {
    GUID hidClass{};
    HidD_GetHidGuid(&hidClass);
    std::vector<PresentInterface> present;
    if (!presentInterfaces(hidClass, &present)) {
        return vErrNotFound;
    }
    bool denied = false;
    for (const PresentInterface &candidate : present) {
        if (!hasIds(candidate.path, vendorId, productId)) {
            continue;
        }
        HANDLE handle = CreateFileW(candidate.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            denied = denied || GetLastError() == ERROR_ACCESS_DENIED;
            continue;
        }
        ReportSizes sizes{};
        if (!readReportSizes(handle, &sizes)) {
            CloseHandle(handle);
            continue;
        }
        *device = new (std::nothrow) HidclassDevice(handle, sizes);
        if (*device == nullptr) {
            CloseHandle(handle);
            return vErrMemory;
        }
        return vErrNone;
    }
    return denied ? vErrPermission : vErrNotFound;
}

} // namespace platform
