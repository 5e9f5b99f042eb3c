#include "broker/vLinkBroker.h" // broker client links and shared USB devices
#include "link/vLinkRecord.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <new>

namespace {

// Makes the stream of a new link; leaves *stream null on failure.
using StreamMaker = vErr (*)(const vLinkEntry &entry, const void *arguments, vStream **stream);

// What a new link is made of, and how far it is brought up.
struct LinkPlan {
    uint32_t key;
    uint32_t port;
    uint32_t clientSequence;
    linkType transport;
    StreamMaker makeStream;
    const void *arguments;
    bool align;
};

// The process-wide sequence number of broker client links.
std::atomic<uint32_t> nextClientSequence{0};

// Why the last creator called on this thread gave no link.
thread_local vErr lastCreateError = vErrNone;

// A USB device is opened by one thread at a time, directly or to be shared, so that it is one
// direct link's or one broker's, never both and never two brokers'. Devices of other serial
// numbers open alongside (their locks are apart but for a rare shared stripe): one that is slow
// to align holds up no other.
constexpr uint32_t kOpeningStripes = 32;
std::mutex usbOpening[kOpeningStripes];

std::mutex &openingOf(uint32_t serialNumber) {
    return usbOpening[serialNumber % kOpeningStripes];
}

// Answers the id (0 for none) after recording why there is none.
int32_t creationResult(int32_t id, vErr why) {
    lastCreateError = id != 0 ? vErrNone : why;
    return id;
}

// One more use of the link already open for this key, or 0 when there is none.
int32_t shareExisting(uint32_t key) {
    vLinkEntryRef entry = sAddUseByKey(key);
    return entry != nullptr ? creationResult(entry->id, vErrNone) : 0;
}

int32_t failCreation(int32_t id, vErr why) {
    vLink_Destroy(&id);
    return creationResult(0, why);
}

vErr firstError(vErr first, vErr second) {
    return first != vErrNone ? first : second;
}

// Registers, builds and starts a new link; on any failure everything built is released again.
int32_t createLink(const LinkPlan &plan) {
    auto *record = new (std::nothrow) vLinkRecord;
    if (record == nullptr) {
        return creationResult(0, vErrMemory);
    }
    const int32_t id = sCreate2(plan.key, plan.port, plan.clientSequence, plan.transport, record);
    if (id == 0) {
        delete record;
        return creationResult(0, vErrMemory);
    }
    record->id = id;
    record->check = kLinkCheck;
    vLinkEntryRef entry = sLookupEntryByID(id);
    vStream *stream = nullptr;
    const vErr made = plan.makeStream(*entry, plan.arguments, &stream);
    const vErr initialised = vLink_Init(id, stream);
    if (made != vErrNone || initialised != vErrNone) {
        return failCreation(id, firstError(made, initialised));
    }
    sChangeUseCount(entry, +1);
    if (vErr started = vLink_Start(id, plan.align); started != vErrNone) {
        return failCreation(id, started);
    }
    if (plan.align) {
        vErr aligned = firstError(vLink_Sync(id), vLink_ForceRoute(id, 1));
        if (aligned != vErrNone) {
            return failCreation(id, aligned);
        }
    }
    return creationResult(id, vErrNone);
}

vErr makeUSBStream(const vLinkEntry &entry, const void *, vStream **stream) {
    return vStream_CreateUSBInstance(entry.key, entry.port, stream);
}

LinkPlan usbPlan(uint32_t serialNumber, uint32_t instance) {
    return {serialNumber, instance, 0, linkTypeUSB, makeUSBStream, nullptr, true};
}

vErr makeSocketStream(const vLinkEntry &entry, const void *, vStream **stream) {
    return vStream_CreateSocket(entry.key, static_cast<uint16_t>(entry.port), stream);
}

vErr makeBrokerClientStream(const vLinkEntry &entry, const void *, vStream **stream) {
    return vLinkBroker_CreateClientStream(entry.key, static_cast<uint16_t>(entry.port), stream);
}

struct SerialArguments {
    const char *portName;
    uint32_t baudRate;
};

// The serial stream's code for each line rate it offers.
constexpr uint32_t kSerialRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

vErr makeSerialStream(const vLinkEntry &, const void *arguments, vStream **stream) {
    const auto &serial = *static_cast<const SerialArguments *>(arguments);
    for (uint32_t code = 0; code < std::size(kSerialRates); ++code) {
        if (kSerialRates[code] == serial.baudRate) {
            return vStream_CreateSerial(serial.portName, code, 0, 0, 0, stream);
        }
    }
    return vErrRange;
}

vErr takeCallerStream(const vLinkEntry &, const void *arguments, vStream **stream) {
    *stream = const_cast<vStream *>(static_cast<const vStream *>(arguments));
    return vErrNone;
}

} // namespace

bool vLink_CanRemakeStream(linkType transport) {
    return transport == linkTypeUSB || transport == linkTypeTCPIP || transport == linkTypeVEther;
}

vErr vLink_RemakeStream(const vLinkEntry &entry, vStream **stream) {
    switch (entry.transport) {
    case linkTypeUSB:
        return makeUSBStream(entry, nullptr, stream);
    case linkTypeTCPIP:
        return makeSocketStream(entry, nullptr, stream);
    case linkTypeVEther:
        return makeBrokerClientStream(entry, nullptr, stream);
    default:
        return vErrParam;
    }
}

int32_t vLink_CreateUSB(uint32_t serialNumber) {
    return vLink_CreateUSBInstance(serialNumber, 0);
}

int32_t vLink_CreateUSBInstance(uint32_t serialNumber, uint32_t instance) {
    std::lock_guard opening(openingOf(serialNumber));
    if (vLinkEntryRef entry = sAddUseByKeyAndPort(serialNumber, instance)) {
        // A device shared through a broker is reached as the broker's client only.
        return entry->server == nullptr ? creationResult(entry->id, vErrNone)
                                        : creationResult(0, vErrBusy);
    }
    return createLink(usbPlan(serialNumber, instance));
}

int32_t vLink_CreateUSBToShare(uint32_t serialNumber) {
    if (sLookupEntryByKey(serialNumber) != nullptr) {
        // Held by a link of its own, whose user did not ask to share it: its replies stay its own.
        return creationResult(0, vErrBusy);
    }
    return createLink(usbPlan(serialNumber, 0));
}

int32_t vLink_CreateTCPIP(uint32_t ipAddress, uint16_t port) {
    if (int32_t shared = shareExisting(ipAddress)) {
        return shared;
    }
    return createLink({ipAddress, port, 0, linkTypeTCPIP, makeSocketStream, nullptr, false});
}

int32_t vLink_CreateSerial(uint32_t serialNumber, const char *portName, uint32_t baudRate) {
    if (int32_t shared = shareExisting(serialNumber)) {
        return shared;
    }
    const SerialArguments serial{portName, baudRate};
    return createLink({serialNumber, 0, 0, linkTypeSerial, makeSerialStream, &serial, false});
}

int32_t vLink_CreateClient(uint32_t ipAddress, uint16_t port, int32_t existingId) {
    if (existingId != 0) {
        return sAddUseByID(existingId) != nullptr ? creationResult(existingId, vErrNone)
                                                  : creationResult(0, vErrParam);
    }
    const uint32_t sequence = nextClientSequence++;
    return createLink(
        {ipAddress, port, sequence, linkTypeVEther, makeBrokerClientStream, nullptr, false});
}

int32_t vLink_CreateServer(uint32_t serialNumber, uint16_t *port, uint32_t *networkInterface,
                           uint8_t localOnly) {
    if (port == nullptr || networkInterface == nullptr) {
        return creationResult(0, vErrParam);
    }
    int32_t clientId = 0;
    std::lock_guard opening(openingOf(serialNumber));
    vErr shared =
        vLinkBroker_ShareUSBDevice(serialNumber, port, networkInterface, localOnly, &clientId);
    return creationResult(shared == vErrNone ? clientId : 0, shared);
}

int32_t vLink_Create(vStream *stream) {
    if (stream == nullptr) {
        return creationResult(0, vErrParam);
    }
    return createLink(
        {kLinkKeyCallerStream, 0, 0, linkTypeInvalid, takeCallerStream, stream, false});
}

vErr vLink_GetCreateError(void) {
    return lastCreateError;
}
