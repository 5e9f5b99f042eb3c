// The stream of a broker client link. Whoever holds the link's reader role reads it (the receive
// thread, or a caller awaiting its reply) and whoever sends a frame writes it (a caller, or the
// send thread). A ZeroMQ socket serves one thread at a time, so the connection to the broker is
// used under a lock: its holder reads, and sends on what the writers wrote. A writer that finds
// the connection free sends its frame itself; one that finds a reader waiting on it leaves the
// frame in the outgoing pair, which wakes the reader to send it on:
//   writer -> broker, or writer -> outgoing pair -> reader -> broker
//   broker -> reader
// A request and its reply so cross no thread of the client's but ZeroMQ's own. The reader also
// watches the connection, so that a broker that went away shows as a failed read instead of a
// silence.
//
// A reply the broker hands on after its requester's wait ended would wait in the link's queue
// and pass for the reply to the next request alike; the stream remembers what it sent and drops
// such a reply as it takes it in.

#include <quillmark/vStream.h>

#include "broker/vInProcessBrokers.h"
#include "broker/vPendingRequests.h"
#include "broker/vServerProtocol.h"
#include "broker/vZeroMQPair.h"
#include "discovery/vBeacon.h"
#include "stream/vStreamPromptWrites.h"
#include "stream/vStreamReadSome.h"

#include <czmq.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kPassAttempts = 100;
constexpr auto kPauseBetweenPasses = std::chrono::milliseconds(1);

struct ClientState {
    uint16_t check = kClientCheck;
    // The writers' end of the outgoing pair.
    std::mutex outgoingLock;
    zsock_t *outgoingBound = nullptr;
    // Frames in the outgoing pair; counted after a frame went in, so that whoever takes the
    // connection lock afterwards sends it on.
    std::atomic<uint32_t> unsent{0};
    // The connection and what its holder alone touches: the outgoing pair's other end, the
    // connection's monitor, and the frame being read with the next byte's position in it.
    std::mutex connectionLock;
    zsock_t *main = nullptr;
    zsock_t *outgoingConnected = nullptr;
    zsock_t *monitor = nullptr;
    zframe_t *reading = nullptr;
    size_t readPosition = 0;
    // True while the connection to the broker is down after having been up.
    bool brokerLost = false;
    // What was sent: written by the writer, read by the reader of the stream.
    std::mutex sentMutex;
    PendingRequests sent;
};

ClientState *checkedState(void *ref) {
    auto *state = static_cast<ClientState *>(ref);
    return state != nullptr && state->check == kClientCheck ? state : nullptr;
}

// Sends without waiting, trying again for a while when the pipe is full.
bool pass(zsock_t *socket, const void *bytes, size_t size) {
    for (int attempt = 0; attempt < kPassAttempts; ++attempt) {
        if (zmq_send(zsock_resolve(socket), bytes, size, ZMQ_DONTWAIT) >= 0) {
            return true;
        }
        std::this_thread::sleep_for(kPauseBetweenPasses);
    }
    return false;
}

// Sends on every frame the outgoing pair holds; under the connection lock. False when there was
// none.
bool sendUnsent(ClientState &state) {
    bool sent = false;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    while (zmq_msg_recv(&frame, zsock_resolve(state.outgoingConnected), ZMQ_DONTWAIT) >= 0) {
        // Like a datagram, a frame that finds no room is lost; the requester's wait for its reply
        // tells.
        pass(state.main, zmq_msg_data(&frame), zmq_msg_size(&frame));
        --state.unsent;
        sent = true;
    }
    zmq_msg_close(&frame);
    return sent;
}

// Sends on what writers left while the connection was taken, unless another thread holds it
// now, which then does.
void sendUnsentWhenFree(ClientState &state) {
    while (state.unsent > 0) {
        std::unique_lock connection(state.connectionLock, std::try_to_lock);
        if (!connection.owns_lock() || !sendUnsent(state)) {
            return;
        }
    }
}

void takeConnectionEvent(ClientState &state) {
    zmsg_t *event = zmsg_recv(state.monitor);
    zframe_t *head = event != nullptr ? zmsg_first(event) : nullptr;
    if (head != nullptr && zframe_size(head) >= sizeof(uint16_t)) {
        uint16_t kind = 0;
        std::memcpy(&kind, zframe_data(head), sizeof kind);
        if (kind == ZMQ_EVENT_DISCONNECTED) {
            state.brokerLost = true;
        } else if (kind == ZMQ_EVENT_CONNECTED) {
            state.brokerLost = false;
        }
    }
    zmsg_destroy(&event);
}

void destroyState(ClientState *state) {
    if (state->main != nullptr) {
        zmq_socket_monitor(zsock_resolve(state->main), nullptr, 0);
    }
    zsock_destroy(&state->monitor);
    zsock_destroy(&state->main);
    zsock_destroy(&state->outgoingBound);
    zsock_destroy(&state->outgoingConnected);
    zframe_destroy(&state->reading);
    state->check = 0;
    delete state;
}

// Watches the connection to the broker through a monitor socket. Each monitor gets a name of its
// own: ZeroMQ releases a name only some time after its socket closed, and a stream made meanwhile
// may well take the place in memory of the one that went.
bool watchConnection(ClientState &state) {
    static std::atomic<unsigned long> monitorsMade{0};
    const std::string endpoint = "inproc://quillmark-client-" + std::to_string(++monitorsMade);
    if (zmq_socket_monitor(zsock_resolve(state.main), endpoint.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0) {
        return false;
    }
    state.monitor = zsock_new(ZMQ_PAIR);
    return state.monitor != nullptr && zsock_connect(state.monitor, "%s", endpoint.c_str()) == 0;
}

bool makeSockets(ClientState &state) {
    state.outgoingBound = zsock_new(ZMQ_DEALER);
    state.outgoingConnected = zsock_new(ZMQ_DEALER);
    state.main = zsock_new(ZMQ_DEALER);
    return state.outgoingBound != nullptr && state.outgoingConnected != nullptr &&
           state.main != nullptr;
}

void rememberSent(ClientState &state, const uint8_t *frame, uint32_t length) {
    vPacket *request = packetFromFrame(frame, length);
    if (request != nullptr) {
        const auto now = PendingRequests::Clock::now();
        std::lock_guard guard(state.sentMutex);
        state.sent.forgetExpired(now);
        state.sent.add({}, *request, now);
    }
    vPacket_Destroy(&request);
}

// True for a frame that is the reply to a request whose wait has ended. A frame of several
// packets is a stream batch.
bool answersAbandonedRequest(ClientState &state, zframe_t *frame) {
    vPacket *packet = packetFromFrame(zframe_data(frame), zframe_size(frame));
    if (packet == nullptr) {
        return false;
    }
    const auto now = PendingRequests::Clock::now();
    std::unique_lock guard(state.sentMutex);
    state.sent.forgetExpired(now);
    auto answered = state.sent.answer(*packet, now);
    guard.unlock();
    vPacket_Destroy(&packet);
    return answered.has_value() && !answered->inTime;
}

// Takes the frame the broker sent; state.reading stays null when the frame was dropped.
vErr takeFrame(ClientState &state) {
    state.reading = zframe_recv(state.main);
    state.readPosition = 0;
    if (state.reading == nullptr) {
        return vErrIO;
    }
    if (zframe_size(state.reading) == 0 || answersAbandonedRequest(state, state.reading)) {
        zframe_destroy(&state.reading);
    }
    return vErrNone;
}

// The next frame from the broker, waiting at most timeoutMs, meanwhile sending on what writers
// leave and following the connection's events; under the connection lock. state.reading stays
// null when the frame was dropped.
vErr awaitFrame(ClientState &state, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        sendUnsent(state);
        zmq_pollitem_t watched[] = {{zsock_resolve(state.main), 0, ZMQ_POLLIN, 0},
                                    {zsock_resolve(state.outgoingConnected), 0, ZMQ_POLLIN, 0},
                                    {zsock_resolve(state.monitor), 0, ZMQ_POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (zmq_poll(watched, static_cast<int>(std::size(watched)),
                     std::max<long>(left.count(), 0)) < 0) {
            return vErrUnknown;
        }
        if (watched[2].revents != 0) {
            takeConnectionEvent(state);
        }
        if (watched[0].revents != 0) {
            return takeFrame(state);
        }
        if (watched[1].revents == 0 && watched[2].revents == 0 && left.count() <= 0) {
            return state.brokerLost ? vErrIO : vErrNotReady;
        }
    }
}

// Makes a frame of the broker's the one being read, waiting at most timeoutMs for it when none
// is; under the connection lock.
vErr awaitReading(ClientState &state, int timeoutMs) {
    while (state.reading == nullptr) {
        vErr result = awaitFrame(state, timeoutMs);
        if (result != vErrNone) {
            return result;
        }
        // A frame was dropped: another that is there already is still taken.
        timeoutMs = 0;
    }
    return vErrNone;
}

// Up to `capacity` bytes of the frame being read, the next frame's when none is, which is waited
// for at most timeoutMs.
vErr clientReadSome(uint8_t *buffer, uint32_t capacity, uint32_t *count, uint32_t timeoutMs,
                    void *ref) {
    ClientState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    *count = 0;
    std::unique_lock connection(state->connectionLock);
    vErr result = awaitReading(*state, static_cast<int>(timeoutMs));
    if (result == vErrNone) {
        const size_t left = zframe_size(state->reading) - state->readPosition;
        *count = static_cast<uint32_t>(std::min<size_t>(capacity, left));
        std::memcpy(buffer, zframe_data(state->reading) + state->readPosition, *count);
        state->readPosition += *count;
        if (state->readPosition == zframe_size(state->reading)) {
            zframe_destroy(&state->reading);
        }
    }
    connection.unlock();
    sendUnsentWhenFree(*state);
    return result;
}

vErr clientGet(uint8_t *byte, void *ref) {
    uint32_t count = 0;
    return clientReadSome(byte, 1, &count, 0, ref);
}

vErr clientWait(uint32_t timeoutMs, void *ref) {
    ClientState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    std::unique_lock connection(state->connectionLock);
    const vErr result =
        state->brokerLost ? vErrNone : awaitReading(*state, static_cast<int>(timeoutMs));
    connection.unlock();
    sendUnsentWhenFree(*state);
    return result == vErrNotReady ? vErrTimeout : vErrNone;
}

vErr clientPut(const uint8_t *, void *) {
    return vErrUnimplemented;
}

vErr clientWrite(const uint8_t *buffer, uint32_t length, void *ref) {
    ClientState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    rememberSent(*state, buffer, length);
    if (std::unique_lock connection(state->connectionLock, std::try_to_lock);
        connection.owns_lock()) {
        // Behind what other writers left, which goes first.
        sendUnsent(*state);
        pass(state->main, buffer, length);
        return vErrNone;
    }
    {
        std::lock_guard outgoing(state->outgoingLock);
        // Like a datagram, a frame that finds no room is lost; the requester's wait for its reply
        // tells.
        if (pass(state->outgoingBound, buffer, length)) {
            ++state->unsent;
        }
    }
    sendUnsentWhenFree(*state);
    return vErrNone;
}

vErr clientDestroy(void *ref) {
    ClientState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    destroyState(state);
    return vErrNone;
}

// A broker of this process is reached in process, any other over TCP.
std::string brokerEndpoint(uint32_t ipAddress, uint16_t port) {
    if (vInProcessBrokers_Serves(ipAddress, port)) {
        return vInProcessBrokers_Endpoint(ipAddress, port);
    }
    return "tcp://" + dottedAddress(ipAddress) + ":" + std::to_string(port);
}

} // namespace

vErr vStream_CreateClient(uint32_t ipAddress, uint16_t port, vStream **stream) {
    if (stream == nullptr) {
        return vErrParam;
    }
    *stream = nullptr;
    prepareCzmq();
    auto *state = new (std::nothrow) ClientState;
    if (state == nullptr) {
        return vErrMemory;
    }
    if (!makeSockets(*state) || !watchConnection(*state)) {
        destroyState(state);
        return vErrMemory;
    }
    if (!vZeroMQPair_Join(state->outgoingBound, state->outgoingConnected) ||
        zsock_connect(state->main, "%s", brokerEndpoint(ipAddress, port).c_str()) != 0) {
        destroyState(state);
        return vErrConnection;
    }
    vStream *created = vStream_Create(clientGet, clientPut, clientWrite, clientDestroy, state);
    if (created == nullptr) {
        destroyState(state);
        return vErrResource;
    }
    vStream_SetWaitProc(created, clientWait);
    // A caller that awaits a reply reads it itself, and writes its request itself: neither
    // waits for more than the connection lock.
    vStream_SetReadSomeProc(created, clientReadSome);
    vStream_SetPromptWrites(created);
    *stream = created;
    return vErrNone;
}
