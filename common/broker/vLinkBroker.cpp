#include "broker/vLinkBroker.h"

#include "broker/vServerProtocol.h"
#include "broker/vServer_ZeroMQ.h"
#include "discovery/vBeacon.h"
#include "link/vLinkRecord.h"
#include "support/vLoopbackAddress.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

constexpr int kQueryAttempts = 5;
constexpr auto kPauseBetweenQueries = std::chrono::milliseconds(10);
// The system entity's model option, asked for with a get.
constexpr uint8_t kModelRequest[] = {cmdSYSTEM, 0x48, 0x20};
constexpr uint8_t kModelReplySize = 4;

struct DeviceIdentity {
    uint8_t moduleAddress = 0;
    uint8_t model = 0;
};

uint8_t isAddressAnswer(const vPacket *packet, const void *) {
    return packet->dataSize == 0 && packet->address != 0;
}

uint8_t isModelReply(const vPacket *packet, const void *ref) {
    const auto &identity = *static_cast<const DeviceIdentity *>(ref);
    return packet->address == identity.moduleAddress && packet->dataSize == kModelReplySize &&
           packet->data[0] == cmdSYSTEM;
}

vErr putFrame(int32_t id, uint8_t address, uint32_t length, const uint8_t *data) {
    vPacket *packet = vPacket_CreateWithData(address, length, data);
    vErr result = vLink_PutPacket(id, packet);
    vPacket_Destroy(&packet);
    return result;
}

// The reply the filter accepts, or null after the wait.
vPacket *askDevice(int32_t id, uint8_t address, uint32_t length, const uint8_t *data,
                   vPacketFilter filter, const void *ref) {
    if (putFrame(id, address, length, data) != vErrNone) {
        return nullptr;
    }
    return vLink_AwaitFirst(id, filter, ref, V_LINK_REPLY_WAIT_MS);
}

// The device's module address and model, asked through the client link.
vErr queryDevice(int32_t id, DeviceIdentity *identity) {
    const uint8_t none = 0;
    vPacket *answer = askDevice(id, cmdSYNC, 0, &none, isAddressAnswer, nullptr);
    if (answer == nullptr) {
        return vErrTimeout;
    }
    identity->moduleAddress = answer->address;
    vPacket_Destroy(&answer);
    vPacket *reply = askDevice(id, identity->moduleAddress, sizeof kModelRequest, kModelRequest,
                               isModelReply, identity);
    if (reply == nullptr) {
        return vErrTimeout;
    }
    identity->model = reply->data[3];
    vPacket_Destroy(&reply);
    return vErrNone;
}

vErr queryDeviceWithRetries(int32_t id, DeviceIdentity *identity) {
    vErr result = vErrTimeout;
    for (int attempt = 0; attempt < kQueryAttempts && result != vErrNone; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(kPauseBetweenQueries);
        }
        result = queryDevice(id, identity);
    }
    return result;
}

// A client link of the broker that holds a use of the shared USB link, so that the USB link and
// its broker live as long as any client of this process; 0 on failure.
int32_t connectPairedClient(const vServer_ZeroMQ *broker, int32_t usbId) {
    int32_t clientId = vLink_CreateClient(vServer_GetInterface(broker), vServer_GetPort(broker), 0);
    vLinkEntryRef client = sLookupEntryByID(clientId);
    if (client == nullptr) {
        return 0;
    }
    client->pairedId = usbId;
    return clientId;
}

// The use of the shared link the new client holds was added by the caller.
vErr joinExistingBroker(const vLinkEntryRef &usb, uint16_t *port, uint32_t *networkInterface,
                        int32_t *clientId) {
    *clientId = connectPairedClient(usb->server, usb->id);
    if (*clientId == 0) {
        int32_t release = usb->id;
        vLink_Destroy(&release);
        return vErrConnection;
    }
    *port = vServer_GetPort(usb->server);
    *networkInterface = vServer_GetInterface(usb->server);
    return vErrNone;
}

// czmq tears its sockets down when the process exits, under any client link or broker still
// running then, which makes czmq abort. Handlers run in the reverse order of their registration,
// so this one, registered after czmq's, releases every broker client link first, and with the
// last client of this process a broker and its USB link go too.
void releaseBrokerLinksAtExit() {
    for (int32_t id : sIdsByTransport(linkTypeVEther)) {
        while (sLookupEntryByID(id) != nullptr) {
            int32_t release = id;
            vLink_Destroy(&release);
        }
    }
}

void prepareMessaging() {
    static std::once_flag once;
    std::call_once(once, [] {
        prepareCzmq();
        std::atexit(releaseBrokerLinksAtExit);
    });
}

vErr failSharing(int32_t *id, vErr result) {
    vLink_Destroy(id);
    return result;
}

} // namespace

vErr vLinkBroker_CreateClientStream(uint32_t ipAddress, uint16_t port, vStream **stream) {
    prepareMessaging();
    return vStream_CreateClient(ipAddress, port, stream);
}

vErr vLinkBroker_ShareUSBDevice(uint32_t serialNumber, uint16_t *port, uint32_t *networkInterface,
                                uint8_t localOnly, int32_t *clientId) {
    *clientId = 0;
    if (vLinkEntryRef served = sAddUseOfServer(serialNumber)) {
        return joinExistingBroker(served, port, networkInterface, clientId);
    }
    int32_t usbId = vLink_CreateUSBToShare(serialNumber);
    vLinkEntryRef usb = sLookupEntryByID(usbId);
    if (usb == nullptr) {
        const vErr why = vLink_GetCreateError();
        return why != vErrNone ? why : vErrConnection;
    }
    const uint32_t requested = *networkInterface != 0 ? *networkInterface : kLoopbackAddress;
    vServer_ZeroMQ *broker = vServer_Create(usbId, requested, localOnly, *port);
    if (broker == nullptr) {
        return failSharing(&usbId, vErrResource);
    }
    // Attached before it starts, so that destroying the link stops whatever part of it started.
    sAttachServer(usb, broker);
    if (!vServer_Start(broker)) {
        return failSharing(&usbId, vErrResource);
    }
    int32_t client = connectPairedClient(broker, usbId);
    if (client == 0) {
        return failSharing(&usbId, vErrConnection);
    }
    DeviceIdentity identity;
    vErr queried = queryDeviceWithRetries(client, &identity);
    if (queried != vErrNone) {
        return failSharing(&client, queried);
    }
    vServer_SetDevice(broker, identity.moduleAddress, identity.model);
    vServer_FlushFIFO(broker);
    *port = vServer_GetPort(broker);
    *networkInterface = vServer_GetInterface(broker);
    *clientId = client;
    return vErrNone;
}

void vLinkBroker_StopSharing(vServer_ZeroMQ **server) {
    vServer_Destroy(server);
}
