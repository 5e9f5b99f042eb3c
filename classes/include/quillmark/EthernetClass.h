#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// The network interface of the module.
class QM_CLASS_API EthernetClass : public EntityClass {
    QM_ENTITY_CLASS(39)

    QM_G8(getEnabled, 1)
    QM_S8(setEnabled, 1)
    QM_G8(getNetworkConfiguration, 2)
    QM_S8(setNetworkConfiguration, 2)
    QM_GBYTES(getStaticIPv4Address, 3)
    QM_GBYTES(getStaticIPv4Netmask, 4)
    QM_GBYTES(getStaticIPv4Gateway, 5)
    QM_GBYTES(getIPv4Address, 6)
    QM_GBYTES(getIPv4Netmask, 7)
    QM_GBYTES(getIPv4Gateway, 8)
    QM_GBYTES(getStaticIPv4DNSAddress, 9)
    QM_GBYTES(getIPv4DNSAddress, 10)
    QM_GBYTES(getHostname, 11)
    QM_SBYTES(setHostname, 11)
    QM_G16(getQuilldPort, 13)
    QM_S16(setQuilldPort, 13)

    // Static addresses are exactly 4 bytes long.
    vErr setStaticIPv4Address(const uint8_t *address, uint32_t length);
    vErr setStaticIPv4Netmask(const uint8_t *address, uint32_t length);
    vErr setStaticIPv4Gateway(const uint8_t *address, uint32_t length);
    vErr setStaticIPv4DNSAddress(const uint8_t *address, uint32_t length);
    // Devices answer the MAC address on the static gateway's option.
    QM_GBYTES(getMACAddress, 5)

  private:
    vErr setIPv4(uint8_t option, const uint8_t *address, uint32_t length);
};

} // namespace Veltrona::Quillmark
