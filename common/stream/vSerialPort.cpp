/*
 * Wraps a platform serial port in a heap record stamped with kSerialPortCheck, opened and
 * configured in one call; writes go through a timed write, single-byte reads wait for the port
 * before reading, and close frees the record.
 */
#include <quillmark/vSerialPort.h>

#include "platform/platform.h"

#include <new>

namespace {
constexpr uint16_t kSerialPortCheck = 0x5E71;
} // namespace

struct vSerialPort {
    uint16_t check;
    platform::SerialPort *port;
};

namespace {

bool valid(const vSerialPort *port) {
    return port != nullptr && port->check == kSerialPortCheck;
}

} // namespace

vErr vSerialPort_Open(const char *portName, uint32_t bitsPerSecond, vSerialPort **port) {
    if (port == nullptr) {
        return vErrParam;
    }
    *port = nullptr;
    if (portName == nullptr) {
        return vErrParam;
    }
    platform::SerialPort *opened = nullptr;
    vErr result = platform::serialOpen(portName, &opened);
    if (result != vErrNone) {
        return result;
    }
    // The four flags are the ones vStream_CreateSerial derives from parity, sevenBits and
    // twoStopBits; all false here, as that function gives when each of those is zero.
    platform::SerialLineSettings settings{bitsPerSecond, false, false, false, false};
    // A failed configure closes the port and reports vErrIO whatever the platform returned.
    if (platform::serialConfigure(opened, settings) != vErrNone) {
        platform::serialClose(opened);
        return vErrIO;
    }
    auto *record = new (std::nothrow) vSerialPort{kSerialPortCheck, opened};
    if (record == nullptr) {
        platform::serialClose(opened);
        return vErrMemory;
    }
    *port = record;
    return vErrNone;
}

vErr vSerialPort_Write(vSerialPort *port, const uint8_t *data, uint32_t length, uint32_t timeoutMs,
                       uint32_t *written) {
    if (written != nullptr) {
        *written = 0;
    }
    // Null data is accepted only with length 0, so an empty write still reaches the transport.
    if (!valid(port) || (data == nullptr && length > 0) || written == nullptr) {
        return vErrParam;
    }
    size_t went = 0;
    vErr result = platform::serialWriteWithin(port->port, data, length, timeoutMs, &went);
    *written = static_cast<uint32_t>(went);
    return result;
}

vErr vSerialPort_ReadByte(vSerialPort *port, uint8_t *byte, uint32_t timeoutMs) {
    if (!valid(port) || byte == nullptr) {
        return vErrParam;
    }
    vErr result = platform::serialWaitReadable(port->port, timeoutMs);
    if (result != vErrNone) {
        return result;
    }
    size_t count = 0;
    result = platform::serialRead(port->port, byte, &count);
    if (result != vErrNone) {
        return result;
    }
    // A read that finds no byte after the wait said the port was readable reports vErrTimeout.
    return count == 1 ? vErrNone : vErrTimeout;
}

vErr vSerialPort_Close(vSerialPort **port) {
    if (port == nullptr || !valid(*port)) {
        return vErrParam;
    }
    // The record is freed even when closing the port fails; that failure is what is returned.
    vErr result = platform::serialClose((*port)->port);
    (*port)->check = 0;
    delete *port;
    *port = nullptr;
    return result;
}
