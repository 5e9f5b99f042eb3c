#pragma once
#include <cstdint>

// Reads dotted IPv4 text ("10.213.0.1", nothing more) into an address in network byte order.
bool parseDottedIPv4(const char *text, uint32_t *address);
