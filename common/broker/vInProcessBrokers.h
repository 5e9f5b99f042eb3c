#pragma once
// The brokers of this process by the address and port they serve, so that a client link of this
// process reaches its broker in process: a frame then goes straight to the other thread, with no
// loopback connection and no ZeroMQ I/O thread between them. Clients of other processes reach the
// same broker at its TCP port.

#include <cstdint>
#include <string>

// The in-process endpoint of the broker that serves an IPv4 address (network byte order) and
// port.
std::string vInProcessBrokers_Endpoint(uint32_t address, uint16_t port);
// Records that a broker of this process serves address and port, and that it no longer does.
void vInProcessBrokers_Add(uint32_t address, uint16_t port);
void vInProcessBrokers_Remove(uint32_t address, uint16_t port);
// True while a broker of this process serves address and port.
bool vInProcessBrokers_Serves(uint32_t address, uint16_t port);
