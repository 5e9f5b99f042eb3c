#pragma once
#include <cstddef>
#include <cstdint>

// A plain TCP client socket to 127.0.0.1, with no send delay: the floor that benchmarks hold the
// link engine against. -1 when the connection fails.
int connectBareSocket(uint16_t port);
// Reads and drops exactly count bytes; false when the connection ends or fails first.
bool receiveExactly(int socket, size_t count);
