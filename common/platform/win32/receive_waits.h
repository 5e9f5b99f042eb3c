#pragma once
// What a waiting TCP receive needs on Windows beyond its socket. Winsock cannot end a receive that
// waits in another thread (shutdown(SD_RECEIVE) leaves it waiting), so a receive waits on events
// instead: one the socket sets when data or its end arrive, and one that tcpStopReceiving sets.
// Each socket's pair is kept here from its first use until closeDescriptor.

#include "platform/platform.h"

#include <winsock2.h>

#include <atomic>
#include <memory>

namespace platform {

struct ReceiveWait {
    ReceiveWait();
    ReceiveWait(const ReceiveWait &) = delete;
    ReceiveWait &operator=(const ReceiveWait &) = delete;
    ~ReceiveWait();

    WSAEVENT readable; // data or the connection's end arrived
    WSAEVENT stopped;  // tcpStopReceiving was called
    std::atomic<bool> stopRequested{false};
    std::atomic<DWORD> waitMs{WSA_INFINITE}; // as a socket without a receive time-out waits
};

// The socket's waits, made (and bound to its events) on first use; null when Winsock refuses.
std::shared_ptr<ReceiveWait> receiveWaitOf(Descriptor socket);
// Drops the socket's waits ahead of its close; a receive still waiting keeps them until it ends.
void forgetReceiveWait(Descriptor socket);

} // namespace platform
