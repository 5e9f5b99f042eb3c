#pragma once
// Two DEALER sockets joined in process, by which two threads of the broker or of a client hand
// frames to each other. In-process, a frame goes straight into the other socket's queue and wakes
// its thread: no I/O thread and no loopback connection between them.

#include <czmq.h>

// Binds `bound` to an in-process endpoint of its own and connects `connected` to it; false on
// failure.
bool vZeroMQPair_Join(zsock_t *bound, zsock_t *connected);
