#include "broker/vServer_ZeroMQ.h"

#include "broker/vInProcessBrokers.h"
#include "broker/vServerBeacon.h"
#include "broker/vServerRecord.h"
#include "broker/vZeroMQPair.h"
#include "discovery/vBeacon.h"
#include "link/vLinkRegistry.h"
#include "support/vLoopbackAddress.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>
#include <quillmark/vStreamPacket.h>

#include <zmq.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace {

uint8_t acceptEvery(const vPacket *, const void *) {
    return 1;
}

bool isHeartbeat(const vPacket &packet) {
    return packet.dataSize == 2 && packet.data[0] == cmdHB;
}

void sendBatch(vServer_ZeroMQ &broker) {
    if (broker.batchLength == 0) {
        return;
    }
    // Never waits: with the pipe full, the batch is dropped rather than the receiver held up.
    zmq_send(zsock_resolve(broker.deviceConnected), broker.batch, broker.batchLength, ZMQ_DONTWAIT);
    broker.batchLength = 0;
}

// Hands a packet from the device to the broker task: straight away when the task read it itself,
// else through the reply pair, which wakes the task.
void handToTask(vServer_ZeroMQ &broker, const vPacket &packet) {
    if (std::this_thread::get_id() == broker.taskThread.load()) {
        // Under the reader role, which keeps the receive thread from sending more meanwhile.
        broker.repliesPipedBeforeTaskRead = broker.repliesPiped;
        broker.readByTask.emplace_back(&packet.address, &packet.address + frameSize(packet));
    } else if (zmq_send(zsock_resolve(broker.replyConnected), &packet.address, frameSize(packet),
                        ZMQ_DONTWAIT) >= 0) {
        ++broker.repliesPiped;
    }
}

// Binds to the address's port, or to one of the system's choosing for port 0; the port bound,
// 0 when that failed.
uint16_t bindPort(zsock_t *socket, const std::string &address, uint16_t port) {
    const std::string endpoint =
        "tcp://" + address + ":" + (port != 0 ? std::to_string(port) : std::string("*"));
    const int bound = zsock_bind(socket, "%s", endpoint.c_str());
    return bound > 0 && bound <= 0xFFFF ? static_cast<uint16_t>(bound) : 0;
}

// Replies from the filter to the broker task must never be dropped, or a client would wait in
// vain: the reply pair's pipe has no limit.
void unlimitPipes(zsock_t *socket) {
    zsock_set_sndhwm(socket, 0);
    zsock_set_rcvhwm(socket, 0);
}

bool makeSockets(vServer_ZeroMQ &broker) {
    broker.clientSocket = zsock_new(ZMQ_ROUTER);
    broker.deviceBound = zsock_new(ZMQ_DEALER);
    broker.deviceConnected = zsock_new(ZMQ_DEALER);
    broker.replyBound = zsock_new(ZMQ_DEALER);
    broker.replyConnected = zsock_new(ZMQ_DEALER);
    if (broker.clientSocket == nullptr || broker.deviceBound == nullptr ||
        broker.deviceConnected == nullptr || broker.replyBound == nullptr ||
        broker.replyConnected == nullptr) {
        return false;
    }
    // A reply or batch for a client that has gone away fails at once instead of vanishing, so
    // that the broker learns who is gone.
    zsock_set_router_mandatory(broker.clientSocket, 1);
    unlimitPipes(broker.replyBound);
    unlimitPipes(broker.replyConnected);
    return true;
}

// Lets clients of this process reach the client socket in process; those of others, and these
// when it cannot be done, come over TCP.
void serveInProcess(vServer_ZeroMQ &broker) {
    const std::string endpoint =
        vInProcessBrokers_Endpoint(broker.servedAddress, broker.clientPort);
    if (zsock_bind(broker.clientSocket, "%s", endpoint.c_str()) == 0) {
        vInProcessBrokers_Add(broker.servedAddress, broker.clientPort);
        broker.servedInProcess = true;
    }
}

bool bindSockets(vServer_ZeroMQ &broker) {
    broker.servedAddress = broker.localOnly ? kLoopbackAddress : broker.interfaceAddress;
    broker.clientPort =
        bindPort(broker.clientSocket, dottedAddress(broker.servedAddress), broker.clientPort);
    if (broker.clientPort != 0) {
        serveInProcess(broker);
    }
    return broker.clientPort != 0 && vZeroMQPair_Join(broker.deviceBound, broker.deviceConnected) &&
           vZeroMQPair_Join(broker.replyBound, broker.replyConnected);
}

bool startTask(vServer_ZeroMQ &broker) {
    broker.brokerTask = zactor_new(vServer_BrokerTask, &broker);
    return broker.brokerTask != nullptr;
}

} // namespace

uint8_t vServer_PacketFilter(const vPacket *packet, void *ref) {
    auto &broker = *static_cast<vServer_ZeroMQ *>(ref);
    if (isHeartbeat(*packet)) {
        // The link answers it.
        sendBatch(broker);
        return false;
    }
    if (!vUEI_isStreamPacket(packet)) {
        handToTask(broker, *packet);
        return true;
    }
    std::memcpy(broker.batch + broker.batchLength, &packet->address, frameSize(*packet));
    broker.batchLength = static_cast<uint16_t>(broker.batchLength + frameSize(*packet));
    if (broker.batchLength > kStreamBatchFlushLevel) {
        sendBatch(broker);
    }
    return true;
}

vServer_ZeroMQ *vServer_Create(int32_t linkId, uint32_t interfaceAddress, uint8_t localOnly,
                               uint16_t port) {
    vLinkEntryRef entry = sLookupEntryByID(linkId);
    if (entry == nullptr) {
        return nullptr;
    }
    auto *broker = new (std::nothrow) vServer_ZeroMQ;
    if (broker == nullptr) {
        return nullptr;
    }
    broker->linkId = linkId;
    broker->serialNumber = entry->key;
    broker->localOnly = localOnly;
    broker->clientPort = port;
    broker->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : kLoopbackAddress;
    return broker;
}

bool vServer_Start(vServer_ZeroMQ *broker) {
    if (broker == nullptr) {
        return false;
    }
    prepareCzmq();
    if (!makeSockets(*broker)) {
        return false;
    }
    const std::string beaconInterface = vServer_ConfigureInterface(*broker);
    if (!vServer_CreateBeacon(*broker, beaconInterface) || !bindSockets(*broker) ||
        !startTask(*broker)) {
        return false;
    }
    vLink_InstallUserPacketFilter(broker->linkId, vServer_PacketFilter, broker);
    vLink_DrainPackets(broker->linkId, acceptEvery, nullptr);
    return true;
}

uint16_t vServer_GetPort(const vServer_ZeroMQ *broker) {
    return broker != nullptr ? broker->clientPort : 0;
}

uint32_t vServer_GetInterface(const vServer_ZeroMQ *broker) {
    return broker != nullptr ? broker->interfaceAddress : 0;
}

void vServer_SetDevice(vServer_ZeroMQ *broker, uint8_t moduleAddress, uint8_t model) {
    if (broker != nullptr) {
        broker->moduleAddress = moduleAddress;
        broker->model = model;
    }
}

void vServer_FlushFIFO(vServer_ZeroMQ *broker) {
    if (broker != nullptr && broker->brokerTask != nullptr) {
        zsock_signal(broker->brokerTask, vServer_FlushFIFO_Signal);
    }
}

uint32_t vServer_GetSubscriberCount(const vServer_ZeroMQ *broker) {
    return broker != nullptr ? broker->subscriberCount.load() : 0;
}

void vServer_Destroy(vServer_ZeroMQ **handle) {
    if (handle == nullptr || *handle == nullptr) {
        return;
    }
    vServer_ZeroMQ *broker = std::exchange(*handle, nullptr);
    if (broker->servedInProcess) {
        vInProcessBrokers_Remove(broker->servedAddress, broker->clientPort);
    }
    vLink_InstallUserPacketFilter(broker->linkId, nullptr, nullptr);
    zactor_destroy(&broker->brokerTask);
    closeBeacon(&broker->beacon);
    zsock_destroy(&broker->clientSocket);
    zsock_destroy(&broker->deviceBound);
    zsock_destroy(&broker->deviceConnected);
    zsock_destroy(&broker->replyBound);
    zsock_destroy(&broker->replyConnected);
    delete broker;
}
