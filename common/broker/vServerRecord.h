#pragma once
// The broker's record, shared by its start and stop, the packet filter on the link's receive
// thread, the broker task and the sync task. Each socket is used by one thread only once the
// tasks run: the filter writes the device-side pair's connected end, the broker task owns the
// client socket, the beacon and the bound ends, the sync task owns the command pair's connected
// end and reaches the link only through its thread-safe queues.

#include "broker/vServerProtocol.h"
#include "broker/vServer_ZeroMQ.h"

#include <czmq.h>

#include <atomic>
#include <cstdint>

class vServer_ZeroMQ {
  public:
    int32_t linkId = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    uint8_t localOnly = 0;
    // IPv4, network byte order.
    uint32_t interfaceAddress = 0;
    uint32_t beaconHostAddress = 0;

    zactor_t *brokerTask = nullptr;
    zactor_t *syncTask = nullptr;
    zactor_t *beacon = nullptr;

    uint16_t clientPort = 0;
    zsock_t *clientSocket = nullptr;
    uint16_t devicePort = 0;
    zsock_t *deviceBound = nullptr;
    zsock_t *deviceConnected = nullptr;
    uint16_t commandPort = 0;
    zsock_t *commandBound = nullptr;
    zsock_t *commandConnected = nullptr;

    // Stream samples not yet sent on; touched by the link's receive thread only.
    uint8_t batch[kStreamBatchCapacity] = {};
    uint16_t batchLength = 0;

    // Set before the tasks are stopped, so that a wait for a reply ends early.
    std::atomic<bool> stopping{false};
    // Kept by the broker task for observers.
    std::atomic<uint32_t> subscriberCount{0};
};

// The tasks' bodies (czmq actors); args is the broker record.
void vServer_BrokerTask(zsock_t *pipe, void *args);
void vServer_SyncTask(zsock_t *pipe, void *args);

// The packet filter installed on the shared link: takes stream samples into the batch and sends
// the batch on at each heartbeat or when it is nearly full.
uint8_t vServer_PacketFilter(const vPacket *packet, void *ref);
