/*
 * Keeps one ReceiveWait for each socket in a map guarded by a lock, so every receive on a socket
 * shares the same pair of events. A socket's entry is made and bound by its first lookup, and
 * forgetReceiveWait drops it.
 */
#include "platform/win32/receive_waits.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex waitsLock;
std::map<Descriptor, std::shared_ptr<ReceiveWait>> waits;

} // namespace

ReceiveWait::ReceiveWait() : readable(WSACreateEvent()), stopped(WSACreateEvent()) {}

ReceiveWait::~ReceiveWait() {
    if (readable != WSA_INVALID_EVENT) {
        WSACloseEvent(readable);
    }
    if (stopped != WSA_INVALID_EVENT) {
        WSACloseEvent(stopped);
    }
}

std::shared_ptr<ReceiveWait> receiveWaitOf(Descriptor socket) {
    std::lock_guard guard(waitsLock);
    auto known = waits.find(socket);
    if (known != waits.end()) {
        return known->second;
    }
    auto made = std::make_shared<ReceiveWait>();
    // Binding the events leaves the socket in non-blocking mode, which it is in already.
    if (made->readable == WSA_INVALID_EVENT || made->stopped == WSA_INVALID_EVENT ||
        WSAEventSelect(static_cast<SOCKET>(socket), made->readable, FD_READ | FD_CLOSE) != 0) {
        // A pair that could not be made or bound is not kept, so the next lookup for this socket
        // tries again.
        return nullptr;
    }
    waits.emplace(socket, made);
    return made;
}

void forgetReceiveWait(Descriptor socket) {
    std::lock_guard guard(waitsLock);
    waits.erase(socket);
}

} // namespace platform
