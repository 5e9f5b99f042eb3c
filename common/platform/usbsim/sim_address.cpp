/*
 * Parses the "tcp:" form of a simulated-bus address: the prefix, four dotted decimal octets of at
 * most 255 each, a colon, and a port from 1 to 65535 that ends the string. The octets are stored
 * in the order written, which gives network byte order.
 */
#include "platform/usbsim/sim_address.h"

#include <cstddef>
#include <cstring>

namespace platform {

namespace {

constexpr char kTcpPrefix[] = "tcp:";

// A decimal number of at most limit at *text, which moves past it.
bool readNumber(const char **text, std::uint32_t limit, std::uint32_t *value) {
    const char *at = *text;
    std::uint32_t number = 0;
    // The loop stops once the value passes limit, so a long run of digits cannot overflow: with
    // limit 255, "2550" reads 2, 25, 255, 2550 and then fails.
    while (*at >= '0' && *at <= '9' && number <= limit) {
        number = number * 10 + static_cast<std::uint32_t>(*at++ - '0');
    }
    if (at == *text || number > limit) {
        return false;
    }
    *text = at;
    *value = number;
    return true;
}

} // namespace

bool isTcpSimAddress(const char *address) {
    return std::strncmp(address, kTcpPrefix, sizeof kTcpPrefix - 1) == 0;
}

bool parseTcpSimAddress(const char *address, std::uint32_t *ipAddress, std::uint16_t *port) {
    if (!isTcpSimAddress(address)) {
        return false;
    }
    const char *at = address + sizeof kTcpPrefix - 1;
    std::uint8_t octets[4];
    for (std::size_t i = 0; i < sizeof octets; ++i) {
        std::uint32_t octet = 0;
        const char expected = i + 1 < sizeof octets ? '.' : ':';
        if (!readNumber(&at, 255, &octet) || *at++ != expected) {
            return false;
        }
        octets[i] = static_cast<std::uint8_t>(octet);
    }
    std::uint32_t number = 0;
    // A port of 0 and any text after the port are both refused.
    if (!readNumber(&at, 65535, &number) || *at != '\0' || number == 0) {
        return false;
    }
    std::memcpy(ipAddress, octets, sizeof octets);
    *port = static_cast<std::uint16_t>(number);
    return true;
}

} // namespace platform
