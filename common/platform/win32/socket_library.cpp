/*
 * Starts Winsock 2.2 once, on the first call; every later call returns that first outcome.
 */
#include "platform/win32/socket_library.h"

#include <winsock2.h>

namespace platform {

bool socketLibraryStarted() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

} // namespace platform
