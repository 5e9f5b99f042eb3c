#pragma once
#include <quillmark/vErr.h>
#include <quillmark/vExport.h>
#include <stdint.h>

// A USB HID device, such as a processor's boot loader, reached by its vendor and product id.
// Reports travel whole: the report id first, then its bytes. With QM_USB_SIM set, the device is
// looked for on the simulated USB bus instead.
typedef struct vHid vHid;

// Opens the first device with these ids. vErrNotFound when none is there, vErrPermission when
// it may not be opened; *device is null on failure.
V_API vErr vHid_Open(uint16_t vendorId, uint16_t productId, vHid **device);
// Writes one output report; *written counts the bytes that went.
V_API vErr vHid_Write(vHid *device, const uint8_t *report, uint32_t length, uint32_t *written);
// Reads one input report of at most capacity bytes, waiting at most timeoutMs: vErrTimeout
// (and *received 0) when none came, vErrNotFound when the device is gone.
V_API vErr vHid_Read(vHid *device, uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs,
                     uint32_t *received);
V_API vErr vHid_Close(vHid **device);
