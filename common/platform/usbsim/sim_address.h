#pragma once
// Where the simulated USB bus listens, as QM_USB_SIM names it: the path of a Unix socket, or
// "tcp:A.B.C.D:PORT", a loopback TCP address (the form Windows has).

#include <cstdint>

namespace platform {

bool isTcpSimAddress(const char *address);
// The IPv4 address (network byte order) and port of a "tcp:" address; false when it is not
// one, or malformed.
bool parseTcpSimAddress(const char *address, std::uint32_t *ipAddress, std::uint16_t *port);

} // namespace platform
