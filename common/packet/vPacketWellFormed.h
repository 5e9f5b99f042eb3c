#pragma once
// The packets the engine accepts to queue or write: live, and holding no more data than fits.

#include <quillmark/vPacket.h>

inline bool isWellFormedPacket(const vPacket *packet) {
    return vVALIDPACKET(packet) && packet->dataSize <= V_PACKET_MAX_DATA;
}
