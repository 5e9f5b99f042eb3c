#pragma once
// The link-sharing broker: owns a USB link, listens for client links on a TCP port, carries
// their requests to the device in the order they come and hands each reply, found by its content
// as a caller on a direct link finds it, to the client that asked, forwards stream samples to
// the clients that switched those streams on, and answers discovery beacons so that other
// processes find the shared device.

#include <cstdint>

class vServer_ZeroMQ;

// A broker for the registered link, listening on interfaceAddress (IPv4, network byte order; 0
// stands for 127.0.0.1) at `port` (0: a port of the system's choosing); null when the link id
// names no link or memory is short.
vServer_ZeroMQ *vServer_Create(int32_t linkId, uint32_t interfaceAddress, uint8_t localOnly,
                               uint16_t port = 0);
// Opens the sockets and the beacon and starts the task; false when any part is missing.
bool vServer_Start(vServer_ZeroMQ *broker);
// The port clients connect to, and the interface address in use.
uint16_t vServer_GetPort(const vServer_ZeroMQ *broker);
uint32_t vServer_GetInterface(const vServer_ZeroMQ *broker);
// The device's module address and model, learnt by the owner's device query. Beacons are
// answered from then on.
void vServer_SetDevice(vServer_ZeroMQ *broker, uint8_t moduleAddress, uint8_t model);
// Asks the broker task to forget every request whose reply it still awaits.
void vServer_FlushFIFO(vServer_ZeroMQ *broker);
// The number of clients that receive stream batches now.
uint32_t vServer_GetSubscriberCount(const vServer_ZeroMQ *broker);
// Stops the task and frees everything; nulls the caller's pointer.
void vServer_Destroy(vServer_ZeroMQ **broker);
