#include "platform/platform.h"
#include "platform/win32/overlapped_request.h"
#include "platform/win32/utf16.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace platform {

struct SerialPort {
    HANDLE handle;
    DCB saved;
    COMMTIMEOUTS savedTimeouts;
    // The wait for a byte under way, kept from one call to the next (see startByteWait).
    std::unique_ptr<OverlappedRequest> byteWait;
    bool byteWaitEnded;
    DWORD byteEvents;
};

namespace {

// A line that takes no byte for this long is not drained by anyone (a device that stopped
// reading, flow control held off for good); the slowest rate empties a full output buffer's
// wake-up margin well within it.
constexpr DWORD kWriteStallMs = 3000;
// Names beyond COM9 are reached only through the device namespace; every name is, so that one
// form serves them all.
constexpr char kDeviceNamespace[] = "\\\\.\\";

std::string devicePath(const char *path) {
    const bool qualified = std::strncmp(path, kDeviceNamespace, sizeof kDeviceNamespace - 1) == 0;
    return qualified ? std::string(path) : kDeviceNamespace + std::string(path);
}

// Reads return at once with what is there; a write gives up after writeLimitMs, with what it
// wrote.
COMMTIMEOUTS timeoutsWithWriteLimit(DWORD writeLimitMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = writeLimitMs;
    return timeouts;
}

bool setWriteLimit(SerialPort *port, DWORD writeLimitMs) {
    COMMTIMEOUTS timeouts = timeoutsWithWriteLimit(writeLimitMs);
    return SetCommTimeouts(port->handle, &timeouts) != 0;
}

// One write, ended by the port's write limit at the latest.
vErr writeOnce(SerialPort *port, const std::uint8_t *data, std::size_t length, DWORD *written) {
    *written = 0;
    OverlappedRequest request;
    if (!request.ready()) {
        return vErrIO;
    }
    const auto offered = static_cast<DWORD>(std::min<std::size_t>(length, MAXDWORD));
    request.await(WriteFile(port->handle, data, offered, nullptr, request.get()), INFINITE);
    return request.outcome(port->handle, written) == ERROR_SUCCESS ? vErrNone : vErrIO;
}

// The bytes received and not yet read; false when the port could not say.
bool queryReceived(SerialPort *port, DWORD *count) {
    COMSTAT status{};
    DWORD errors = 0;
    *count = 0;
    if (ClearCommError(port->handle, &errors, &status) == 0) {
        return false;
    }
    *count = status.cbInQue;
    return true;
}

// A failed query counts as none, for the read to report.
DWORD receivedBytes(SerialPort *port) {
    DWORD count = 0;
    queryReceived(port, &count);
    return count;
}

// True only when the port says that nothing waits to be read.
bool nothingReceived(SerialPort *port) {
    DWORD count = 0;
    return queryReceived(port, &count) && count == 0;
}

// Starts a wait for a byte unless one is under way. A wait that has not ended stays under way for
// the next call rather than being called off: Wine ends a called-off wait while its poller may
// still write the wait's result, into storage that would be gone by then.
bool startByteWait(SerialPort *port) {
    if (port->byteWait) {
        return true;
    }
    auto wait = std::make_unique<OverlappedRequest>();
    if (!wait->ready()) {
        return false;
    }
    BOOL started = WaitCommEvent(port->handle, &port->byteEvents, wait->get());
    port->byteWaitEnded = wait->await(started, 0);
    port->byteWait = std::move(wait);
    return true;
}

// Waits at most timeoutMs for a byte to arrive. The queue is looked at after the wait started, so
// a byte that came just before is not missed.
vErr waitForByte(SerialPort *port, DWORD timeoutMs) {
    if (!startByteWait(port)) {
        return vErrIO;
    }
    if (receivedBytes(port) > 0) {
        return vErrNone;
    }
    if (!port->byteWaitEnded && !port->byteWait->await(TRUE, timeoutMs)) {
        return vErrTimeout;
    }
    DWORD ignored = 0;
    DWORD error = port->byteWait->outcome(port->handle, &ignored);
    port->byteWait.reset();
    if (receivedBytes(port) > 0) {
        return vErrNone;
    }
    return error != ERROR_SUCCESS ? vErrIO : vErrTimeout;
}

void closeSerialHandle(SerialPort *port) {
    if (port->byteWait) {
        CancelIoEx(port->handle, port->byteWait->get());
        DWORD ignored = 0;
        port->byteWait->outcome(port->handle, &ignored);
    }
    CloseHandle(port->handle);
    delete port;
}

} // namespace

vErr serialOpen(const char *path, SerialPort **port) {
    *port = nullptr;
    std::wstring wide;
    if (!toUtf16(devicePath(path).c_str(), &wide)) {
        return vErrIO;
    }
    // Unshared, so that nobody else uses the line meanwhile; overlapped, so that a read never
    // waits behind a write of another thread.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return vErrIO;
    }
    auto *opened = new (std::nothrow) SerialPort{handle, {}, {}, {}, false, 0};
    if (opened == nullptr) {
        CloseHandle(handle);
        return vErrMemory;
    }
    opened->saved.DCBlength = sizeof opened->saved;
    if (GetCommState(handle, &opened->saved) == 0 ||
        GetCommTimeouts(handle, &opened->savedTimeouts) == 0 ||
        !setWriteLimit(opened, kWriteStallMs) || SetCommMask(handle, EV_RXCHAR) == 0) {
        closeSerialHandle(opened);
        return vErrIO;
    }
    *port = opened;
    return vErrNone;
}

// Raw binary bytes without flow control; DTR and RTS stay raised, as a freshly opened line has
// them elsewhere.
vErr serialConfigure(SerialPort *port, const SerialLineSettings &settings) {
    DCB line = port->saved;
    line.BaudRate = settings.bitsPerSecond;
    line.fBinary = TRUE;
    line.fParity = settings.parityCheck ? TRUE : FALSE;
    line.Parity = settings.oddParity ? ODDPARITY : NOPARITY;
    line.ByteSize = settings.sevenDataBits ? 7 : 8;
    line.StopBits = settings.twoStopBits ? TWOSTOPBITS : ONESTOPBIT;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDtrControl = DTR_CONTROL_ENABLE;
    line.fDsrSensitivity = FALSE;
    line.fOutX = FALSE;
    line.fInX = FALSE;
    line.fErrorChar = FALSE;
    line.fNull = FALSE;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fAbortOnError = FALSE;
    return SetCommState(port->handle, &line) != 0 ? vErrNone : vErrIO;
}

vErr serialRead(SerialPort *port, std::uint8_t *byte, std::size_t *count) {
    *count = 0;
    // Nothing received is nothing read. Asking anyway would be answered at once on Windows, but
    // Wine's overlapped reads of a port ignore the read time-outs and wait for a byte.
    if (nothingReceived(port)) {
        return vErrNone;
    }
    OverlappedRequest request;
    if (!request.ready()) {
        return vErrIO;
    }
    // The read time-outs make it end at once, with a byte or none.
    request.await(ReadFile(port->handle, byte, 1, nullptr, request.get()), INFINITE);
    DWORD got = 0;
    if (request.outcome(port->handle, &got) != ERROR_SUCCESS) {
        return vErrIO;
    }
    *count = got;
    return vErrNone;
}

vErr serialWrite(SerialPort *port, const std::uint8_t *data, std::size_t length) {
    while (length > 0) {
        DWORD went = 0;
        vErr result = writeOnce(port, data, length, &went);
        if (result != vErrNone) {
            return result;
        }
        if (went == 0) {
            return vErrTimeout;
        }
        data += went;
        length -= went;
    }
    return vErrNone;
}

vErr serialWriteWithin(SerialPort *port, const std::uint8_t *data, std::size_t length,
                       std::uint32_t timeoutMs, std::size_t *written) {
    *written = 0;
    // A write limit of 0 would mean none at all.
    if (!setWriteLimit(port, std::max<DWORD>(timeoutMs, 1))) {
        return vErrIO;
    }
    DWORD went = 0;
    vErr result = writeOnce(port, data, length, &went);
    // The port keeps the stall limit for the callers of serialWrite; only this write gives up.
    if (!setWriteLimit(port, kWriteStallMs)) {
        result = vErrIO;
    }
    *written = went;
    if (result == vErrNone && went < length) {
        return vErrTimeout;
    }
    return result;
}

vErr serialWaitReadable(SerialPort *port, std::uint32_t timeoutMs) {
    const std::uint64_t deadline = monotonicMilliseconds() + timeoutMs;
    for (;;) {
        if (receivedBytes(port) > 0) {
            return vErrNone;
        }
        const std::uint64_t now = monotonicMilliseconds();
        if (now >= deadline) {
            return vErrTimeout;
        }
        // An event left over from bytes read already ends a wait early: the loop waits again.
        vErr result = waitForByte(port, static_cast<DWORD>(deadline - now));
        if (result != vErrTimeout) {
            return result;
        }
    }
}

vErr serialClose(SerialPort *port) {
    bool restored = SetCommState(port->handle, &port->saved) != 0 &&
                    SetCommTimeouts(port->handle, &port->savedTimeouts) != 0;
    closeSerialHandle(port);
    return restored ? vErrNone : vErrIO;
}

} // namespace platform
