#include "broker/vZeroMQPair.h"

uint16_t vZeroMQPair_Join(zsock_t *bound, zsock_t *connected) {
    const int port = zsock_bind(bound, "tcp://127.0.0.1:*");
    if (port <= 0 || port > 0xFFFF || zsock_connect(connected, "tcp://127.0.0.1:%d", port) != 0) {
        return 0;
    }
    return static_cast<uint16_t>(port);
}
