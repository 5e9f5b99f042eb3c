#pragma once
// Two DEALER sockets joined over the loopback address, by which two threads of the broker or of
// a client hand frames to each other.

#include <czmq.h>

#include <cstdint>

// Binds `bound` to a loopback port of the system's choosing and connects `connected` to it;
// answers the port, 0 on failure.
uint16_t vZeroMQPair_Join(zsock_t *bound, zsock_t *connected);
