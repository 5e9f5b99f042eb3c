/*
 * Writes the four static IPv4 settings as four-byte sequence sets through EntityClass, each under
 * its own option.
 */
#include <quillmark/EthernetClass.h>

namespace Veltrona::Quillmark {

namespace {
constexpr uint32_t kIPv4Length = 4;
constexpr uint8_t kOptionStaticAddress = 3;
constexpr uint8_t kOptionStaticNetmask = 4;
constexpr uint8_t kOptionStaticGateway = 5;
constexpr uint8_t kOptionStaticDNSAddress = 9;
} // namespace

vErr EthernetClass::setIPv4(uint8_t option, const uint8_t *address, uint32_t length) {
    // Length is checked before the pointer, so a null address with length 4 gives vErrParam, but
    // with any other length it gives vErrSize.
    if (length != kIPv4Length) {
        return vErrSize;
    }
    return address == nullptr ? vErrParam : setUEIBytes(option, address, length);
}

vErr EthernetClass::setStaticIPv4Address(const uint8_t *address, uint32_t length) {
    return setIPv4(kOptionStaticAddress, address, length);
}

vErr EthernetClass::setStaticIPv4Netmask(const uint8_t *address, uint32_t length) {
    return setIPv4(kOptionStaticNetmask, address, length);
}

vErr EthernetClass::setStaticIPv4Gateway(const uint8_t *address, uint32_t length) {
    return setIPv4(kOptionStaticGateway, address, length);
}

vErr EthernetClass::setStaticIPv4DNSAddress(const uint8_t *address, uint32_t length) {
    return setIPv4(kOptionStaticDNSAddress, address, length);
}

} // namespace Veltrona::Quillmark
