#pragma once
// Taking a plain packet off a link's incoming queue by its sender and the start of its data.

#include <quillmark/vErr.h>

#include <cstdint>

namespace Veltrona::Quillmark {

// Stands for any sender.
inline constexpr uint8_t kAnySender = 0;

// Waits up to 1000 ms for the first incoming packet from `sender` whose first *length data bytes
// equal `match` (any packet for 0); copies its data into buffer (room for 28 bytes) and its data
// size into *length. vErrTimeout when none comes.
vErr receivePacketFrom(int32_t linkId, uint8_t sender, const uint8_t *match, uint32_t *length,
                       uint8_t *buffer);

} // namespace Veltrona::Quillmark
