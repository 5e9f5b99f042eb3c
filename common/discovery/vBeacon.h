#pragma once
// czmq's UDP beacons as discovery and the sharing broker use them.

#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The UDP port of discovery beacons.
inline constexpr uint16_t kBeaconPort = 8585;
// What a searcher publishes, without a terminator; brokers answer beacons that begin with it.
inline constexpr char kDiscoveryRequest[] = "Quillmark2-Discovery";
inline constexpr size_t kDiscoveryRequestSize = sizeof kDiscoveryRequest - 1;
// A searcher's and an answering broker's publishing interval, and the wait for each message.
inline constexpr int kBeaconIntervalMs = 100;
inline constexpr int kBeaconReceiveWaitMs = 100;

// Readies czmq for use inside the library: it leaves the process's signal handling and its
// standard output alone.
void prepareCzmq();

// A beacon on `port` on the interface set through the zBeaconInterface functions, whose lock the
// caller holds; its host address text goes to *hostAddress. Null when no beacon can be made.
//
// czmq beacons only on interfaces that can broadcast, which on Linux leaves out the loopback
// interface: a beacon asked for on 127.0.0.1 is made on czmq's default interface instead, and
// users in local mode tell local peers apart by address, as they do anyway.
zactor_t *openBeacon(uint16_t port, std::string *hostAddress);
void closeBeacon(zactor_t **beacon);
