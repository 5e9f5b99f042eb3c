/*
 * Parses exactly four dot-separated decimal parts of one to three digits each, up to 255, with
 * nothing before or after.
 */
#include "support/vIPv4Text.h"

#include <cstring>

bool parseDottedIPv4(const char *text, uint32_t *address) {
    if (text == nullptr) {
        return false;
    }
    uint8_t parts[4] = {};
    const char *at = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *at++ != '.') {
            return false;
        }
        unsigned value = 0;
        int digits = 0;
        // Stops after four digits so that "1234" is caught as too long; leading zeros are
        // accepted, so "010" reads as 10.
        for (; *at >= '0' && *at <= '9' && digits < 4; ++at, ++digits) {
            value = value * 10 + static_cast<unsigned>(*at - '0');
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        parts[part] = static_cast<uint8_t>(value);
    }
    if (*at != '\0') {
        return false;
    }
    // The bytes in the order they travel: network byte order in memory.
    std::memcpy(address, parts, sizeof parts);
    return true;
}
