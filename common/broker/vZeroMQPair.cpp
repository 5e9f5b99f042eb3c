/*
 * Joins two sockets through an in-process endpoint named after a process-wide counter, so each
 * call uses a fresh endpoint.
 */
#include "broker/vZeroMQPair.h"

#include <atomic>
#include <string>

namespace {

std::atomic<unsigned long> pairsJoined{0};

} // namespace

bool vZeroMQPair_Join(zsock_t *bound, zsock_t *connected) {
    const std::string endpoint = "inproc://quillmark-pair-" + std::to_string(++pairsJoined);
    return zsock_bind(bound, "%s", endpoint.c_str()) == 0 &&
           zsock_connect(connected, "%s", endpoint.c_str()) == 0;
}
