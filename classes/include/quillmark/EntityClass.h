#pragma once
#include <quillmark/Link.h>
#include <quillmark/vErr.h>
#include <quillmark/vPacket.h>
#include <quillmark/vUei.h>

#include <cstdint>

namespace Veltrona::Quillmark {

class Module;
struct EntityBinding;

// One entity of a module: an instance (index 0..31) of an entity class, whose class code is the
// command byte of its UEI packets. Every exchange answers vErrResource while the entity is not
// bound to a module that has a link. Entities are neither copied nor assigned, and are destroyed
// before their module.
class QM_CLASS_API EntityClass {
  public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass &) = delete;
    EntityClass &operator=(const EntityClass &) = delete;

    vErr init(Module *module, uint8_t classCode, uint8_t index);
    uint8_t getIndex() const;

    vErr callUEI(uint8_t option);
    vErr setUEI8(uint8_t option, uint8_t value);
    vErr setUEI16(uint8_t option, uint16_t value);
    vErr setUEI32(uint8_t option, uint32_t value);
    vErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    vErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    vErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    vErr setUEIBytes(uint8_t option, const uint8_t *data, uint32_t length);

    // A value is stored on vErrNone, and on vErrStreamStale together with that code.
    vErr getUEI8(uint8_t option, uint8_t *value);
    vErr getUEI16(uint8_t option, uint16_t *value);
    vErr getUEI32(uint8_t option, uint32_t *value);
    vErr getUEI8(uint8_t option, uint8_t subindex, uint8_t *value);
    vErr getUEI16(uint8_t option, uint8_t subindex, uint16_t *value);
    vErr getUEI32(uint8_t option, uint8_t subindex, uint32_t *value);
    // A byte sequence spanning one or more packets. On a failure part way, the bytes taken so
    // far stay in the buffer and in *received.
    vErr getUEIBytes(uint8_t option, uint8_t *buffer, uint32_t capacity, uint32_t *received);
    // Divides *count by unit; vErrMemory when it is not a multiple.
    static vErr getUEIBytesCheck(uint32_t *count, uint32_t unit);

    // The byte-sequence reply filter; ref is the uei that describes the transfer.
    static uint8_t sUEIBytesFilter(const vPacket *packet, const void *ref);
    static uint8_t getUEIBytesSequence(const vPacket *packet);
    static uint8_t getUEIBytesContinue(const vPacket *packet);

    // Waits, sending nothing, for the next reply to the option. The third argument is unused.
    vErr awaitUEI32Val(uint8_t option, uint32_t *value, uint32_t unused);
    // Discards queued replies to the option.
    vErr drainUEI(uint8_t option);

    // Streaming of every option of this entity, on or off.
    vErr setStreamEnabled(uint8_t enable);
    // Streams one option to `callback` on the link's stream worker.
    vErr registerOptionCallback(uint8_t option, bool enable, StreamCallback callback,
                                void *reference);
    // The streams of this entity, every option and subindex, with their last values.
    vErr getStreamStatus(StreamStatusEntry *entries, uint32_t capacity, uint32_t *count);

  protected:
    // Raw packets to and from the entity's module.
    vErr sendPacket(uint8_t command, uint32_t length, const uint8_t *data);
    vErr receivePacket(const uint8_t *match, uint32_t *length, uint8_t *out);

    vErr getUEI(uint8_t option, uei *request);
    vErr setUEI(uint8_t option, uei *request);
    vErr setUEI(uint8_t option, uint8_t subindex, uei *request);

    // Byte sequences read and written as 32-bit words, in the byte order they travel in. A
    // received byte count that is not a multiple of 4 is reported as bytes.
    vErr getUEIWords(uint8_t option, uint32_t *words, uint32_t capacity, uint32_t *count);
    vErr setUEIWords(uint8_t option, const uint32_t *words, uint32_t count);

    Module *module() const;
    // The bound module's link; null while unbound or when the module has none.
    Link *boundLink() const;

  private:
    vErr setUEIWith(uint8_t option, const uint8_t *subindex, uei *request);
    void addressTo(uei &record, uint8_t option, uint8_t index) const;
    vErr awaitReply(Link &link, uint8_t option, uei &reply, vPacketFilter filter = nullptr);

    EntityBinding *binding_;
};

} // namespace Veltrona::Quillmark
