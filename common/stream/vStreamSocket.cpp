#include "stream/vStreamGreeting.h"
#include "stream/vStreamPromptWrites.h"
#include "stream/vStreamReadSome.h"

#include "platform/platform.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

using platform::SocketResult;

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kReceiveBufferSize = 512;
constexpr int kWriteAttempts = 10;
constexpr auto kPauseAfterFailedConnect = std::chrono::milliseconds(10);
constexpr auto kPauseAfterClose = std::chrono::milliseconds(10);
constexpr auto kPauseBetweenSends = std::chrono::milliseconds(60);
// A lost connection is made again at once; while the peer stays away (refusing, or accepting and
// ending each connection before a byte came) further attempts keep at least this far apart.
constexpr uint64_t kReconnectSpacingMs = 250;
// Room for a greeting: one whole frame.
constexpr uint32_t kGreetingMax = 30;

// Not a receive wait any connection has.
constexpr uint32_t kNoReceiveWait = UINT32_MAX;

struct SocketState {
    uint16_t check;
    // The link reads on one thread and writes on another, and either may replace the
    // connection, so every use of the connection and the receive buffer holds it.
    std::mutex lock;
    // Held by the reader through a waiting receive, which runs without `lock` so that writes go
    // on meanwhile. A connection that a receive waits on is closed only once that receive has
    // ended, so that it never reads a descriptor number given to another socket meanwhile.
    std::mutex receiving;
    // Under `lock`: a reader waits on the connection; the wait its receives last set; how many
    // connections were dropped, so that a reader can tell its connection was replaced.
    bool readerWaiting;
    uint32_t receiveWaitMs;
    uint32_t connections;
    uint32_t ipAddress;
    uint16_t port;
    bool connected;
    platform::Descriptor socket;
    // Set by a reconnect, cleared when bytes arrive: the peer has not proved itself back yet.
    bool reconnectPending;
    uint64_t lastConnectMs;
    // Bytes received but not yet handed to the reader.
    uint8_t received[kReceiveBufferSize];
    uint32_t receivedCount;
    uint32_t receivedPosition;
    // Written first on every connection made again.
    uint8_t greeting[kGreetingMax];
    uint32_t greetingLength;
};

SocketState *checkedState(void *ref) {
    auto *state = static_cast<SocketState *>(ref);
    return state != nullptr && state->check == kSocketCheck ? state : nullptr;
}

void dropConnection(SocketState *state) {
    state->connected = false;
    if (state->readerWaiting) {
        platform::tcpStopReceiving(state->socket);
        std::lock_guard ended(state->receiving);
        platform::closeDescriptor(state->socket);
    } else {
        platform::closeDescriptor(state->socket);
    }
    ++state->connections;
    state->receiveWaitMs = kNoReceiveWait;
    state->socket = platform::kNoDescriptor;
    state->receivedCount = 0;
    state->receivedPosition = 0;
}

vErr connectSocket(SocketState *state) {
    state->lastConnectMs = platform::monotonicMilliseconds();
    SocketResult result = platform::tcpConnect(state->ipAddress, state->port, &state->socket);
    if (result != SocketResult::ok) {
        std::this_thread::sleep_for(kPauseAfterFailedConnect);
        bool refusedOrLost = result == SocketResult::refused || result == SocketResult::reset ||
                             result == SocketResult::timedOut || result == SocketResult::wouldBlock;
        return refusedOrLost ? vErrConnection : vErrIO;
    }
    state->connected = true;
    if (!platform::tcpConfigureForLink(state->socket)) {
        dropConnection(state);
        return vErrIO;
    }
    return vErrNone;
}

// Ahead of anything else on a new connection. A connection that cannot take these few bytes at
// once is lost already, which the next use of it finds.
void sendGreeting(SocketState *state) {
    size_t sent = 0;
    if (state->greetingLength > 0) {
        platform::tcpSend(state->socket, state->greeting, state->greetingLength, &sent);
    }
}

vErr reconnect(SocketState *state) {
    dropConnection(state);
    if (state->reconnectPending &&
        platform::monotonicMilliseconds() - state->lastConnectMs < kReconnectSpacingMs) {
        return vErrConnection;
    }
    state->reconnectPending = true;
    vErr connected = connectSocket(state);
    if (connected == vErrNone) {
        sendGreeting(state);
    }
    return connected;
}

// A stream whose connection is gone tries again on every use, within the reconnect spacing.
vErr ensureConnected(SocketState *state) {
    return state->connected ? vErrNone : reconnect(state);
}

// A connection the peer reset, broke, or ended in order: the stream connects again.
bool connectionLost(SocketResult result) {
    return result == SocketResult::reset || result == SocketResult::notConnected ||
           result == SocketResult::timedOut || result == SocketResult::peerClosed;
}

// Fills the receive buffer with what the socket holds now.
vErr receiveMore(SocketState *state, bool mayReconnect) {
    size_t count = 0;
    SocketResult result =
        platform::tcpReceive(state->socket, state->received, kReceiveBufferSize, &count);
    if (result == SocketResult::ok) {
        state->receivedCount = static_cast<uint32_t>(count);
        state->receivedPosition = 0;
        state->reconnectPending = false;
        return vErrNone;
    }
    if (result == SocketResult::wouldBlock) {
        return vErrNotReady;
    }
    if (connectionLost(result)) {
        if (!mayReconnect) {
            return vErrNotReady;
        }
        vErr reconnected = reconnect(state);
        return reconnected != vErrNone ? reconnected : receiveMore(state, false);
    }
    return vErrConnection;
}

// Hands up to `capacity` received bytes to the reader, receiving more when none are left.
// Runs under the state's lock.
vErr takeReceived(SocketState *state, uint8_t *buffer, uint32_t capacity, uint32_t *count) {
    vErr connected = ensureConnected(state);
    if (connected != vErrNone) {
        return connected;
    }
    if (state->receivedPosition == state->receivedCount) {
        vErr result = receiveMore(state, true);
        if (result != vErrNone) {
            return result;
        }
    }
    const uint32_t left = state->receivedCount - state->receivedPosition;
    *count = left < capacity ? left : capacity;
    std::memcpy(buffer, state->received + state->receivedPosition, *count);
    state->receivedPosition += *count;
    return vErrNone;
}

vErr socketGet(uint8_t *byte, void *ref) {
    SocketState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    std::lock_guard guard(state->lock);
    uint32_t count = 0;
    return takeReceived(state, byte, 1, &count);
}

// One send of what is left, reconnecting when the connection was lost; vErrNotReady asks the
// caller to pause and send again. Runs under the state's lock.
vErr sendOnce(SocketState *state, const uint8_t *data, uint32_t length, uint32_t *done,
              int *attempts) {
    size_t sent = 0;
    SocketResult result = platform::tcpSend(state->socket, data + *done, length - *done, &sent);
    if (result == SocketResult::ok) {
        *done += static_cast<uint32_t>(sent);
        if (*done == length) {
            return vErrNone;
        }
        *attempts = 1;
    } else if (result == SocketResult::wouldBlock) {
        ++*attempts;
    } else if (connectionLost(result)) {
        vErr reconnected = reconnect(state);
        if (reconnected != vErrNone) {
            return reconnected;
        }
        ++*attempts;
    } else {
        return vErrIO;
    }
    // The peer took nothing more for the whole retry budget: the write did not happen.
    return *attempts >= kWriteAttempts ? vErrBusy : vErrNotReady;
}

vErr socketWrite(const uint8_t *buffer, uint32_t length, void *ref) {
    SocketState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    uint32_t done = 0;
    int attempts = 0;
    std::unique_lock guard(state->lock);
    vErr result = ensureConnected(state);
    while (result == vErrNone && done < length) {
        result = sendOnce(state, buffer, length, &done, &attempts);
        if (result == vErrNotReady) {
            // Paused without the lock, so that the reader is not held up meanwhile.
            guard.unlock();
            std::this_thread::sleep_for(kPauseBetweenSends);
            guard.lock();
            result = vErrNone;
        }
    }
    return result;
}

vErr socketPut(const uint8_t *byte, void *ref) {
    return socketWrite(byte, 1, ref);
}

vErr socketWait(uint32_t timeoutMs, void *ref) {
    SocketState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    platform::Descriptor socket = platform::kNoDescriptor;
    {
        std::lock_guard guard(state->lock);
        if (!state->connected || state->receivedPosition < state->receivedCount) {
            return vErrNone;
        }
        socket = state->socket;
    }
    // Watched without the lock: should the writer replace the connection meanwhile, the wait
    // merely ends early and the next read finds the new one.
    vErr result = platform::waitReadable(socket, timeoutMs);
    return result == vErrTimeout ? vErrTimeout : vErrNone;
}

// The connection a waiting receive is about to use, taken under `lock`.
struct ReceiveTurn {
    platform::Descriptor socket;
    uint32_t connection;
    bool setWait;
};

// What a waiting receive's result means once it is back under `lock`.
vErr settleWaitingReceive(SocketState *state, const ReceiveTurn &turn,
                          platform::SocketResult result) {
    state->readerWaiting = false;
    if (state->connections != turn.connection) {
        // The writer replaced the connection meanwhile: what the old one gave is not continued
        // on the new one.
        return vErrNotReady;
    }
    if (result == SocketResult::ok) {
        state->reconnectPending = false;
        return vErrNone;
    }
    if (result == SocketResult::wouldBlock) {
        return vErrNotReady;
    }
    if (connectionLost(result)) {
        vErr reconnected = reconnect(state);
        return reconnected != vErrNone ? reconnected : vErrNotReady;
    }
    return vErrConnection;
}

// A wait and then a receive, for a reader that finds another waiting on the connection already.
vErr waitThenReceive(SocketState *state, std::unique_lock<std::mutex> &guard, uint8_t *buffer,
                     uint32_t capacity, uint32_t *count, uint32_t timeoutMs) {
    guard.unlock();
    if (socketWait(timeoutMs, state) == vErrTimeout) {
        return vErrNotReady;
    }
    guard.lock();
    return takeReceived(state, buffer, capacity, count);
}

// One receive that waits for the first byte itself, as a plain blocking client's does: a wait
// and then a receive would cost a second call on every reply. `receiving` is always taken under
// `lock`, by the reader as by a writer dropping the connection, and let go before `lock` is
// taken again.
vErr receiveWaiting(SocketState *state, uint8_t *buffer, uint32_t capacity, uint32_t *count,
                    uint32_t timeoutMs) {
    std::unique_lock guard(state->lock);
    if (state->receivedPosition < state->receivedCount || !state->connected) {
        return takeReceived(state, buffer, capacity, count);
    }
    std::unique_lock turnHeld(state->receiving, std::try_to_lock);
    if (!turnHeld.owns_lock()) {
        return waitThenReceive(state, guard, buffer, capacity, count, timeoutMs);
    }
    const ReceiveTurn turn{state->socket, state->connections, state->receiveWaitMs != timeoutMs};
    state->receiveWaitMs = timeoutMs;
    state->readerWaiting = true;
    guard.unlock();
    size_t received = 0;
    SocketResult result = SocketResult::failed;
    if (!turn.setWait || platform::tcpSetReceiveWait(turn.socket, timeoutMs)) {
        result = platform::tcpReceiveWaiting(turn.socket, buffer, capacity, &received);
    }
    // Let go first: a writer dropping the connection holds `lock` while it waits for this.
    turnHeld.unlock();
    guard.lock();
    vErr settled = settleWaitingReceive(state, turn, result);
    *count = settled == vErrNone ? static_cast<uint32_t>(received) : 0;
    return settled;
}

vErr socketReadSome(uint8_t *buffer, uint32_t capacity, uint32_t *count, uint32_t timeoutMs,
                    void *ref) {
    SocketState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    if (timeoutMs == 0) {
        std::lock_guard guard(state->lock);
        return takeReceived(state, buffer, capacity, count);
    }
    return receiveWaiting(state, buffer, capacity, count, timeoutMs);
}

vErr socketKeepGreeting(const uint8_t *bytes, uint32_t length, void *ref) {
    SocketState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    if (length > kGreetingMax) {
        return vErrSize;
    }
    std::lock_guard guard(state->lock);
    if (length > 0) {
        std::memcpy(state->greeting, bytes, length);
    }
    state->greetingLength = length;
    return vErrNone;
}

vErr socketDestroy(void *ref) {
    SocketState *state = checkedState(ref);
    if (state == nullptr) {
        return vErrParam;
    }
    if (state->socket != platform::kNoDescriptor) {
        dropConnection(state);
        std::this_thread::sleep_for(kPauseAfterClose);
    }
    state->check = 0;
    delete state;
    return vErrNone;
}

} // namespace

vErr vStream_CreateSocket(uint32_t ipAddress, uint16_t port, vStream **stream) {
    if (stream == nullptr) {
        return vErrResource;
    }
    *stream = nullptr;
    auto *state = new (std::nothrow) SocketState{};
    if (state == nullptr) {
        return vErrResource;
    }
    state->check = kSocketCheck;
    state->ipAddress = ipAddress;
    state->port = port;
    state->socket = platform::kNoDescriptor;
    if (connectSocket(state) != vErrNone) {
        socketDestroy(state);
        return vErrResource;
    }
    vStream *created = vStream_Create(socketGet, socketPut, socketWrite, socketDestroy, state);
    if (created == nullptr) {
        socketDestroy(state);
        return vErrResource;
    }
    vStream_SetWaitProc(created, socketWait);
    vStream_SetReadSomeProc(created, socketReadSome);
    // Sends never block; a peer that takes nothing holds a write up for the retry budget at most.
    vStream_SetPromptWrites(created);
    vStream_SetGreetingProc(created, socketKeepGreeting);
    *stream = created;
    return vErrNone;
}
