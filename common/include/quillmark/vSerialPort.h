#pragma once
#include <quillmark/vErr.h>
#include <quillmark/vExport.h>
#include <stdint.h>

// A serial port for byte exchanges that wait a bounded time in each direction, as boot loaders
// want them; links use the serial stream of vStream.h instead.
typedef struct vSerialPort vSerialPort;

// Opens the port (a device path such as /dev/ttyUSB0) for exclusive use, raw, 8 data bits, no
// parity, 1 stop bit, at bitsPerSecond (2400 to 230400). vErrIO when it cannot be opened or set
// up; *port is null on failure.
V_API vErr vSerialPort_Open(const char *portName, uint32_t bitsPerSecond, vSerialPort **port);
// Writes what the port takes within timeoutMs; *written counts it. vErrTimeout when the time ran
// out before every byte went.
V_API vErr vSerialPort_Write(vSerialPort *port, const uint8_t *data, uint32_t length,
                             uint32_t timeoutMs, uint32_t *written);
// Reads one byte, waiting at most timeoutMs: vErrTimeout when none came.
V_API vErr vSerialPort_ReadByte(vSerialPort *port, uint8_t *byte, uint32_t timeoutMs);
V_API vErr vSerialPort_Close(vSerialPort **port);
