#pragma once
// The broker's record, shared by its start and stop, the packet filter on the link and the broker
// task. Each socket is used by one thread at a time once the task runs: the filter, which runs on
// whichever thread holds the link's reader role (the receive thread, or the broker task reading
// the device itself), writes the connected ends of the device-side pair and the reply pair; the
// broker task owns the client socket, the beacon and the bound ends of both pairs, and reaches
// the link only through its thread-safe send and receive paths.

#include "broker/vServerPools.h"
#include "broker/vServerProtocol.h"
#include "broker/vServer_ZeroMQ.h"

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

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
    zactor_t *beacon = nullptr;

    // The port asked for, 0 for one of the system's choosing; then the port in use, on this
    // address (IPv4, network byte order); clients of this process reach it in process too.
    uint16_t clientPort = 0;
    uint32_t servedAddress = 0;
    bool servedInProcess = false;
    zsock_t *clientSocket = nullptr;
    zsock_t *deviceBound = nullptr;
    zsock_t *deviceConnected = nullptr;
    zsock_t *replyBound = nullptr;
    zsock_t *replyConnected = nullptr;

    // The broker task's thread, and the device's packets the filter took on it while the task
    // read the device itself: those go to the task straight away, not through the reply pair.
    std::atomic<std::thread::id> taskThread;
    std::vector<PacketFrame> readByTask;
    // Packets sent through the reply pair, and how many of them had been sent when the task read
    // those it holds: the task takes these first, as they came first.
    std::atomic<uint64_t> repliesPiped{0};
    uint64_t repliesPipedBeforeTaskRead = 0;

    // Stream samples not yet sent on; touched by the holder of the link's reader role only.
    uint8_t batch[kStreamBatchCapacity] = {};
    uint16_t batchLength = 0;

    // Kept by the broker task for observers.
    std::atomic<uint32_t> subscriberCount{0};
};

// The broker task's body (a czmq actor); args is the broker record.
void vServer_BrokerTask(zsock_t *pipe, void *args);

// The packet filter installed on the shared link: takes stream samples into the batch and sends
// the batch on at each heartbeat or when it is nearly full, and hands every other packet but a
// heartbeat to the broker task, which pairs it with the request it answers.
uint8_t vServer_PacketFilter(const vPacket *packet, void *ref);
