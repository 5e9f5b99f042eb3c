/*
 * Opens a plain TCP connection to a loopback port with no-delay set, and reads away a known number
 * of bytes from it, for measuring a peer without the library.
 */
#include "support/BareSocket.h"
#include "support/SimDeviceProcess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

int connectBareSocket(uint16_t port) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = loopbackAddress();
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A failed connect closes the socket, so the caller gets -1 and nothing to clean up.
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(socket);
        return -1;
    }
    return socket;
}

bool receiveExactly(int socket, size_t count) {
    uint8_t buffer[65536];
    while (count > 0) {
        // Reads at most 64 KiB per call; an orderly close (0) or an error ends the loop early.
        ssize_t got = recv(socket, buffer, std::min(count, sizeof buffer), 0);
        if (got <= 0) {
            return false;
        }
        count -= static_cast<size_t>(got);
    }
    return true;
}
