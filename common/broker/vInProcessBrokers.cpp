/*
 * Keeps one process-wide set of address and port keys, guarded by a single mutex, so Add, Remove
 * and Serves may run on any thread. Endpoint needs no lock because its name depends only on the
 * key.
 */
#include "broker/vInProcessBrokers.h"

#include <mutex>
#include <set>

namespace {

std::mutex brokersLock;
std::set<uint64_t> servedEndpoints;

// The address fills the bits above the 16-bit port. For example, 0x7F000001 with port 5555 gives
// 0x7F00000115B3, so no two pairs share a key.
uint64_t key(uint32_t address, uint16_t port) {
    return uint64_t{address} << 16 | port;
}

} // namespace

std::string vInProcessBrokers_Endpoint(uint32_t address, uint16_t port) {
    return "inproc://quillmark-broker-" + std::to_string(key(address, port));
}

void vInProcessBrokers_Add(uint32_t address, uint16_t port) {
    std::lock_guard guard(brokersLock);
    servedEndpoints.insert(key(address, port));
}

void vInProcessBrokers_Remove(uint32_t address, uint16_t port) {
    std::lock_guard guard(brokersLock);
    servedEndpoints.erase(key(address, port));
}

bool vInProcessBrokers_Serves(uint32_t address, uint16_t port) {
    std::lock_guard guard(brokersLock);
    return servedEndpoints.count(key(address, port)) != 0;
}
