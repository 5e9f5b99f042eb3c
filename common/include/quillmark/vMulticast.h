#pragma once
#include <quillmark/vExport.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// A UDP multicast socket for one group and port, either sending or receiving. Addresses are IPv4
// in network byte order; an interface of 0 or 127.0.0.1 means the loopback interface.
typedef struct vMulticast vMulticast;

// groupAddress is dotted IPv4 text. Null when any step of setting the socket up fails (nothing is
// left open then).
V_API vMulticast *vMulticast_Create(uint32_t interfaceAddress, const char *groupAddress,
                                    uint16_t port, bool send);
// Bytes sent or received, -1 on failure (also on the receive time-out of 1000 ms), -2 for a null
// record, -3 when used in the wrong direction.
V_API int vMulticast_Send(vMulticast *multicast, const void *data, size_t length);
V_API int vMulticast_Receive(vMulticast *multicast, void *buffer, size_t size);
// 0, and the caller's pointer set to null; -2 for a null record.
V_API int vMulticast_Destroy(vMulticast **multicast);
