#pragma once
#include <quillmark/vErr.h>
#include <quillmark/vExport.h>
#include <quillmark/vLinkSpec.h>
#include <quillmark/vPacket.h>
#include <quillmark/vPacketFifo.h>
#include <quillmark/vStream.h>
#include <stdint.h>

// Links: one live connection to one device stack, named by a positive id that is never issued
// twice. Each link owns a stream, an outgoing and an incoming packet queue, a receive thread that
// turns the stream's bytes into packets (answering heartbeats and keeping the byte stream
// aligned) and a send thread that writes every queued packet. A function given an id that names
// no link answers vErrParam, null, 0 or linkStatusInvalid.
//
// Opening the same device again (same serial number, or same IPv4 address) shares the open link
// and adds one use; each vLink_Destroy releases one use, and the last one tears the link down.

// Sees every complete packet the receive thread takes in, on that thread, before anything else
// does; true consumes the packet, which is then neither answered as a heartbeat nor queued. A
// link has one user filter and any number of subscribers, all of this type: the user filter sees
// each packet first, then every subscriber in the order they were added, and the packet is
// consumed when any of them returns true.
typedef uint8_t (*vLinkUserFilter)(const vPacket *packet, void *ref);

// How long the library waits for a device's reply: an ordinary one, and the answer to opening a
// store slot, which takes a device longer. A sharing broker pairs replies with their requests
// over the same spans.
#define V_LINK_REPLY_WAIT_MS 1000u
#define V_LINK_SLOT_OPEN_WAIT_MS 3000u

// Creators answer the new or shared link's id, or 0 on failure.

// A USB link to the family device with this serial number, aligned with the device; 0 (vErrBusy)
// for a device that a broker of this process shares.
V_API int32_t vLink_CreateUSB(uint32_t serialNumber);
// The same for the device of vStream_CreateUSBInstance; instance 0 is vLink_CreateUSB.
V_API int32_t vLink_CreateUSBInstance(uint32_t serialNumber, uint32_t instance);
// A socket link; ipAddress is an IPv4 address in network byte order, port in host order.
V_API int32_t vLink_CreateTCPIP(uint32_t ipAddress, uint16_t port);
// A serial link on the port at the device path portName; baudRate is one of 2400, 4800, 9600,
// 19200, 38400, 57600, 115200 or 230400 (8 data bits, no parity, one stop bit).
V_API int32_t vLink_CreateSerial(uint32_t serialNumber, const char *portName, uint32_t baudRate);
// A link through a sharing broker's port, or one more use of existingId when it is nonzero.
V_API int32_t vLink_CreateClient(uint32_t ipAddress, uint16_t port, int32_t existingId);
// A USB link shared through a broker; answers the id of this process's own client link. The
// broker listens on *port, or on a port of the system's choosing when it is 0; *port receives the
// port in use. A device this process holds already by a link of its own (vLink_CreateUSB) is not
// shared (vErrBusy), just as a shared device is not opened directly.
V_API int32_t vLink_CreateServer(uint32_t serialNumber, uint16_t *port, uint32_t *networkInterface,
                                 uint8_t localOnly);
// A started link on a stream the caller made, without alignment. The link owns the stream from
// this call on, also when the call fails.
V_API int32_t vLink_Create(vStream *stream);
// Why the last creator called on this thread answered 0, vErrNone when it gave a link: for a USB
// device, vErrNotFound when it is absent and vErrPermission when this user may not open it.
V_API vErr vLink_GetCreateError(void);

// Releases one use of the link; the caller's id is set to 0 in every case.
V_API vErr vLink_Destroy(int32_t *id);
// Stops the link, makes its stream and queues anew and starts it again. Packets still queued are
// lost, and the user filter and the subscribers are removed. vErrParam for a link whose stream
// cannot be made again (serial links, caller streams): such a link is left as it was.
V_API vErr vLink_Reset(int32_t id);

V_API linkStatus vLink_GetStatus(int32_t id);

// Queues a copy of the packet for sending; the caller keeps its packet. Where the caller's own
// thread writes the frame (a socket link with nothing waiting before it), the failure of that
// write is the answer: vErrBusy when the peer took nothing for all of the socket's retries.
V_API vErr vLink_PutPacket(int32_t id, const vPacket *packet);
// Sends a run of packets, as vLink_PutPacket does each, that goes out whole: no packet another
// caller sends comes between them (a byte sequence, which the device takes in order). Stops at the
// first packet that fails and answers its error.
V_API vErr vLink_PutPackets(int32_t id, const vPacket *const *packets, uint32_t count);
// The incoming queue's operations; see vPacketFifo.h. Returned packets belong to the caller.
V_API vPacket *vLink_GetPacket(int32_t id);
V_API vPacket *vLink_AwaitPacket(int32_t id, uint32_t timeoutMs);
V_API vPacket *vLink_GetFirst(int32_t id, vPacketFilter filter, const void *ref);
V_API uint32_t vLink_DrainPackets(int32_t id, vPacketFilter filter, const void *ref);
// The first incoming packet that the filter accepts, waiting up to timeoutMs, but only while the
// link runs aligned: null at once, even with a matching packet queued, when it does not, and
// soon after it stops doing so.
V_API vPacket *vLink_AwaitFirst(int32_t id, vPacketFilter filter, const void *ref,
                                uint32_t timeoutMs);
// Replaces the user filter and its ref; a null filter removes it.
V_API vErr vLink_InstallUserPacketFilter(int32_t id, vLinkUserFilter filter, void *ref);
// Adds a subscriber: for the users of a shared link that each take their own packets, which none
// of them may take from the others. The same filter with the same ref is added once. vErrParam
// for a null filter.
V_API vErr vLink_AddPacketSubscriber(int32_t id, vLinkUserFilter filter, void *ref);
// Removes the subscriber added with this filter and ref; a call of it running on another thread
// ends first, so once this returns it is called no more. vErrNotFound when there is none.
V_API vErr vLink_RemovePacketSubscriber(int32_t id, vLinkUserFilter filter, void *ref);
