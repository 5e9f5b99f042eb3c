#pragma once
#include <bit>
#include <cstdint>

// 127.0.0.1 as an IPv4 address in network byte order, as addresses are kept throughout.
inline constexpr uint32_t kLoopbackAddress =
    std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;
