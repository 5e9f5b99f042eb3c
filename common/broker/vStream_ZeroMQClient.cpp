// The stream of a broker client link. Whoever holds the link's writer role writes it (a caller
// or the send thread), and whoever holds its reader role reads it (the receive thread, or a
// caller awaiting its reply), but a ZeroMQ socket serves one thread at a time only, so writers
// and readers have a socket of their own each, paired with the client task, which alone talks to
// the broker:
//   writer -> outgoing pair -> client task -> broker
//   broker -> client task -> incoming pair -> reader
// The client task also watches the connection, so that a broker that went away shows as a
// failed read instead of a silence.
//
// A reply the broker hands on after its requester's wait ended would wait in the link's queue
// and pass for the reply to the next request alike; the stream remembers what it sent and drops
// such a reply as it takes it in.

#include <quillmark/vStream.h>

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
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kPassAttempts = 100;
constexpr auto kPauseBetweenPasses = std::chrono::milliseconds(1);

struct ClientState {
    uint16_t check = kClientCheck;
    // Written by the writer.
    zsock_t *outgoingBound = nullptr;
    // Read by the reader, through the poller.
    zsock_t *incomingBound = nullptr;
    zpoller_t *poller = nullptr;
    // The client task's.
    zsock_t *outgoingConnected = nullptr;
    zsock_t *incomingConnected = nullptr;
    zsock_t *main = nullptr;
    zsock_t *monitor = nullptr;
    zactor_t *task = nullptr;
    // The frame being read and the next byte's position in it; the reader's.
    zframe_t *reading = nullptr;
    size_t readPosition = 0;
    // Set by the client task while the connection to the broker is down after having been up.
    std::atomic<bool> brokerLost{false};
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

void passFrame(zsock_t *from, zsock_t *to) {
    zframe_t *frame = zframe_recv(from);
    if (frame != nullptr) {
        pass(to, zframe_data(frame), zframe_size(frame));
        zframe_destroy(&frame);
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

void clientTask(zsock_t *pipe, void *args) {
    auto &state = *static_cast<ClientState *>(args);
    zpoller_t *poller =
        zpoller_new(pipe, state.main, state.outgoingConnected, state.monitor, nullptr);
    zsock_signal(pipe, 0);
    while (true) {
        void *ready = zpoller_wait(poller, kTaskPollMs);
        if (ready == state.main) {
            passFrame(state.main, state.incomingConnected);
        } else if (ready == state.outgoingConnected) {
            passFrame(state.outgoingConnected, state.main);
        } else if (ready == state.monitor) {
            takeConnectionEvent(state);
        } else if (ready == pipe || zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

void destroyState(ClientState *state) {
    zactor_destroy(&state->task);
    zpoller_destroy(&state->poller);
    if (state->main != nullptr) {
        zmq_socket_monitor(zsock_resolve(state->main), nullptr, 0);
    }
    zsock_destroy(&state->monitor);
    zsock_destroy(&state->main);
    zsock_destroy(&state->outgoingBound);
    zsock_destroy(&state->outgoingConnected);
    zsock_destroy(&state->incomingBound);
    zsock_destroy(&state->incomingConnected);
    zframe_destroy(&state->reading);
    state->check = 0;
    delete state;
}

// Watches the connection to the broker through a monitor socket of the client task's.
bool watchConnection(ClientState &state) {
    const std::string endpoint =
        "inproc://quillmark-client-" + std::to_string(reinterpret_cast<uintptr_t>(&state));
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
    state.incomingBound = zsock_new(ZMQ_DEALER);
    state.incomingConnected = zsock_new(ZMQ_DEALER);
    state.main = zsock_new(ZMQ_DEALER);
    return state.outgoingBound != nullptr && state.outgoingConnected != nullptr &&
           state.incomingBound != nullptr && state.incomingConnected != nullptr &&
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

// The next frame from the incoming pair, waiting at most timeoutMs; state.reading stays null
// when the frame was dropped.
vErr awaitFrame(ClientState &state, int timeoutMs) {
    void *ready = zpoller_wait(state.poller, timeoutMs);
    if (ready == nullptr) {
        if (!zpoller_expired(state.poller)) {
            return vErrUnknown;
        }
        return state.brokerLost ? vErrIO : vErrNotReady;
    }
    state.reading = zframe_recv(state.incomingBound);
    state.readPosition = 0;
    if (state.reading == nullptr) {
        return vErrIO;
    }
    if (zframe_size(state.reading) == 0 || answersAbandonedRequest(state, state.reading)) {
        zframe_destroy(&state.reading);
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
    int waitMs = static_cast<int>(timeoutMs);
    while (state->reading == nullptr) {
        vErr result = awaitFrame(*state, waitMs);
        if (result != vErrNone) {
            return result;
        }
        // A frame was dropped: another that is there already is still taken.
        waitMs = 0;
    }
    const size_t left = zframe_size(state->reading) - state->readPosition;
    *count = static_cast<uint32_t>(std::min<size_t>(capacity, left));
    std::memcpy(buffer, zframe_data(state->reading) + state->readPosition, *count);
    state->readPosition += *count;
    if (state->readPosition == zframe_size(state->reading)) {
        zframe_destroy(&state->reading);
    }
    return vErrNone;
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
    if (state->reading != nullptr || state->brokerLost) {
        return vErrNone;
    }
    return zpoller_wait(state->poller, static_cast<int>(timeoutMs)) != nullptr ||
                   !zpoller_expired(state->poller)
               ? vErrNone
               : vErrTimeout;
}

// Frames go whole to the broker, so bytes one at a time cannot be sent.
vErr clientPut(const uint8_t *, void *) {
    return vErrUnimplemented;
}

vErr clientWrite(const uint8_t *buffer, uint32_t length, void *ref) {
    ClientState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    rememberSent(*state, buffer, length);
    // Like a datagram, a frame that finds no room is lost; the requester's wait for its reply
    // tells.
    pass(state->outgoingBound, buffer, length);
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
        !vZeroMQPair_Join(state->incomingBound, state->incomingConnected) ||
        zsock_connect(state->main, "tcp://%s:%u", dottedAddress(ipAddress).c_str(), port) != 0) {
        destroyState(state);
        return vErrConnection;
    }
    state->poller = zpoller_new(state->incomingBound, nullptr);
    state->task = state->poller != nullptr ? zactor_new(clientTask, state) : nullptr;
    if (state->task == nullptr) {
        destroyState(state);
        return vErrMemory;
    }
    vStream *created = vStream_Create(clientGet, clientPut, clientWrite, clientDestroy, state);
    if (created == nullptr) {
        destroyState(state);
        return vErrResource;
    }
    vStream_SetWaitProc(created, clientWait);
    // A caller that awaits a reply reads it itself, and writes its request itself: a frame goes
    // to the client task without waiting.
    vStream_SetReadSomeProc(created, clientReadSome);
    vStream_SetPromptWrites(created);
    *stream = created;
    return vErrNone;
}
