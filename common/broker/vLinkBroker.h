#pragma once
// What the link engine needs from the link-sharing broker: the client stream, a USB device
// shared through a broker of this process, and the end of that sharing. The engine sits below the
// broker; this header is the one place where it reaches back up, because a link is both what a
// broker shares and what it is reached through.

#include <quillmark/vStream.h>

#include <cstdint>

class vServer_ZeroMQ;

// The stream of a client link to a broker's port.
vErr vLinkBroker_CreateClientStream(uint32_t ipAddress, uint16_t port, vStream **stream);
// Opens the USB device, shares it through a new broker listening on *port (0: a port of the
// system's choosing) and connects this process to it as a client; *clientId receives the client
// link's id, *port the broker's port. A device that a broker of this process shares already gets
// one more client of that broker; one that a direct link of this process holds is refused with
// vErrBusy. Called under the USB opening lock of the link engine.
vErr vLinkBroker_ShareUSBDevice(uint32_t serialNumber, uint16_t *port, uint32_t *networkInterface,
                                uint8_t localOnly, int32_t *clientId);
// Stops the broker that shares a link's device, and sets *server to null; nothing when null.
void vLinkBroker_StopSharing(vServer_ZeroMQ **server);
