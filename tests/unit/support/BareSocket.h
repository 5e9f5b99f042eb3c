#pragma once
#include <cstddef>
#include <cstdint>

// A plain TCP client socket to a loopback port, for measuring a peer without the library.

// A connected socket with no-delay set, or -1.
int connectBareSocket(uint16_t port);
// Reads and discards exactly `count` bytes; false when the connection ends first.
bool receiveExactly(int socket, size_t count);
