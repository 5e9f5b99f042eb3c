#pragma once
#include <quillmark/vPacket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace Veltrona {

// Called with a stream packet and the reference given when the callback was registered; the
// result is not used.
using StreamCallback = std::function<uint8_t(const vPacket *packet, void *ref)>;

// One stream packet on its way to a callback: the callback and its reference as they were when
// the packet arrived, and the packet itself, copied once.
struct asyncPacket {
    StreamCallback callback;
    void *ref = nullptr;
    vPacket packet{};
};

// A fixed ring between exactly one producer thread and one consumer thread, without a lock.
// Each side owns one index: the producer fills the slot after its write index and then
// publishes it; the consumer publishes the read index it advances to and then empties that
// slot. The slot at the read index is never written, so at most Capacity - 1 elements wait.
template <typename Element, uint16_t Capacity> class LocklessQueue_SPSC {
    static_assert(Capacity >= 2, "a ring needs one slot left free");

  public:
    static constexpr uint16_t capacity() { return Capacity; }

    // Producer only. False when the ring is full: the element is dropped.
    bool push(const Element &element) {
        const uint16_t write = writeIndex.load(std::memory_order_relaxed);
        const uint16_t next = advance(write);
        if (next == readIndex.load(std::memory_order_acquire)) {
            return false;
        }
        slots[next] = element;
        writeIndex.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. False when the ring is empty.
    bool pop(Element *element) {
        const uint16_t read = readIndex.load(std::memory_order_relaxed);
        if (read == writeIndex.load(std::memory_order_acquire)) {
            return false;
        }
        const uint16_t next = advance(read);
        readIndex.store(next, std::memory_order_release);
        *element = std::move(slots[next]);
        slots[next] = Element{};
        return true;
    }

    // Exact from either side for its own view; a snapshot otherwise.
    bool empty() const {
        return readIndex.load(std::memory_order_acquire) ==
               writeIndex.load(std::memory_order_acquire);
    }
    uint16_t size() const {
        const uint16_t write = writeIndex.load(std::memory_order_acquire);
        const uint16_t read = readIndex.load(std::memory_order_acquire);
        return static_cast<uint16_t>(write >= read ? write - read : Capacity - read + write);
    }

  private:
    static uint16_t advance(uint16_t index) {
        return static_cast<uint16_t>(index + 1 == Capacity ? 0 : index + 1);
    }

    std::array<Element, Capacity> slots{};
    std::atomic<uint16_t> writeIndex{0};
    std::atomic<uint16_t> readIndex{0};
};

} // namespace Veltrona
