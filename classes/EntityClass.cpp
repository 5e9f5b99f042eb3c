/*
 * Binds an entity to a module's link by class code and index, and turns its option reads and
 * writes into UEI records sent over that link, plus the replies awaited for them. Each operation
 * first resolves the link through the module; without a module or link it returns vErrResource
 * before touching the record. Scalar gets look in the link's stream cache first and go to the
 * device only when the cache has nothing, while sets always go to the device and wait for a set
 * reply. Byte-sequence gets collect a chunked reply through sUEIBytesFilter, which appends each
 * in-order chunk to the caller's buffer until a chunk says no more follow. Stream callbacks and
 * status requests are passed to the link under this entity's address.
 */
#include <quillmark/EntityClass.h>
#include <quillmark/Link.h>
#include <quillmark/Module.h>
#include <quillmark/vByteSequence.h>

#include <cstring>

namespace Veltrona::Quillmark {

// What an entity is bound to. Owned by the entity.
struct EntityBinding {
    // Set at construction; the other fields start zeroed and are filled by init.
    EntityClass *owner;
    // Null until init gives a module; boundLink treats a null module as having no link.
    Module *module;
    uint8_t classCode;
    uint8_t index;
};

namespace {

// Value bytes in a byte-sequence packet: all but the command, option, index and sequence byte.
constexpr uint8_t kSequenceOverhead = UEI_HEADER_SIZE + 1;
// Sequence numbers wrap after 127 back to 0 as getUEIBytes advances them chunk by chunk.
constexpr uint8_t kSequenceNumberMask = 0x7F;
constexpr uint32_t kWordSize = 4;

// Builds a record of the given type holding value cut to that type's width, so ueiTypeByte with
// 0x1234 stores 0x34; void and byte-sequence types keep the zeroed value.
uei valueRequest(ueiType type, uint32_t value) {
    uei request{};
    request.type = type;
    switch (type) {
    case ueiTypeByte:
        request.value.byteVal = static_cast<uint8_t>(value);
        break;
    case ueiTypeShort:
        request.value.shortVal = static_cast<uint16_t>(value);
        break;
    case ueiTypeInt:
        request.value.intVal = value;
        break;
    default:
        break;
    }
    return request;
}

// The value a get left in the record; false when the reply carried none.
bool replyValue(const uei &reply, uint32_t *value) {
    if (reply.type == ueiTypeByte) {
        *value = reply.value.byteVal;
    } else if (reply.type == ueiTypeShort) {
        *value = reply.value.shortVal;
    } else if (reply.type == ueiTypeInt) {
        *value = reply.value.intVal;
    } else {
        // Void and byte-sequence replies carry no scalar, which fetch and awaitUEI32Val report as
        // vErrSize.
        return false;
    }
    return true;
}

bool isErrorReply(const uei &reply) {
    return (reply.index & UEI_INDEX_ERROR) != 0;
}

vErr errorCode(const uei &reply) {
    return static_cast<vErr>(reply.value.byteVal);
}

// Runs a get and stores its value as T: on success, and with a stale streamed value.
template <typename T, typename Exchange> vErr fetch(T *value, uei request, Exchange exchange) {
    if (value == nullptr) {
        return vErrParam;
    }
    // The exchange overwrites request with the reply, so the value is then read from that same
    // record.
    vErr result = exchange(request);
    if (result != vErrNone && result != vErrStreamStale) {
        return result;
    }
    // The value is widened first and then cast to T, so getUEI8 on a 32-bit reply of 0x1FF yields
    // 0xFF.
    uint32_t received = 0;
    if (!replyValue(request, &received)) {
        return vErrSize;
    }
    *value = static_cast<T>(received);
    return result;
}

} // namespace

// The binding is heap-owned and freed in the destructor; module stays null until init.
EntityClass::EntityClass() : binding_(new EntityBinding{this, nullptr, 0, 0}) {}

EntityClass::~EntityClass() {
    delete binding_;
}

// Only records the binding and sends nothing, so a null module is accepted and later calls return
// vErrResource.
vErr EntityClass::init(Module *module, uint8_t classCode, uint8_t index) {
    binding_->module = module;
    binding_->classCode = classCode;
    binding_->index = index;
    return vErrNone;
}

uint8_t EntityClass::getIndex() const {
    return binding_->index;
}

Module *EntityClass::module() const {
    return binding_->module;
}

// Null when init gave no module or the module has no link. Each method that talks to the link
// checks this first, which also keeps addressTo from reading a null module.
Link *EntityClass::boundLink() const {
    return binding_->module == nullptr ? nullptr : binding_->module->getLink();
}

vErr EntityClass::sendPacket(uint8_t command, uint32_t length, const uint8_t *data) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    return link->sendPacket(binding_->module->getModuleAddress(), command, length, data);
}

vErr EntityClass::receivePacket(const uint8_t *match, uint32_t *length, uint8_t *out) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    return link->receivePacket(binding_->module->getModuleAddress(), match, length, out);
}

vErr EntityClass::getUEI(uint8_t option, uei *request) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    // For subindex gets the request arrives as a byte record whose value is the subindex; plain
    // gets use 0.
    uint8_t subindex = request->type == ueiTypeByte ? request->value.byteVal : 0;
    uint32_t cached = 0;
    vErr cache = link->getStreamValue(binding_->module->getModuleAddress(), binding_->classCode,
                                      option, binding_->index, subindex, &cached);
    // Any cache answer other than vErrNotFound ends the get without a device round trip. Only
    // vErrNone and vErrStreamStale put the cached value into the record, always as an int record.
    if (cache != vErrNotFound) {
        if (cache == vErrNone || cache == vErrStreamStale) {
            *request = valueRequest(ueiTypeInt, cached);
        }
        return cache;
    }
    // The request carries the GET flag and the request bit in the index; awaitReply then matches
    // the reply on the bare option and index.
    addressTo(*request, option | UEI_OPTION_GET, binding_->index | UEI_INDEX_REQUEST);
    if (vErr result = link->sendUEI(*request); result != vErrNone) {
        return result;
    }
    *request = valueRequest(ueiTypeVoid, 0);
    // The reply lands in *request; an error reply yields the device's code instead of vErrNone.
    return awaitReply(*link, option, *request);
}

vErr EntityClass::setUEI(uint8_t option, uei *request) {
    return setUEIWith(option, nullptr, request);
}

vErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei *request) {
    return setUEIWith(option, &subindex, request);
}

// Shared by both setUEI overloads: a null subindex sends the record alone. The reply is awaited
// with SET_REPLY added to the option and overwrites *request.
vErr EntityClass::setUEIWith(uint8_t option, const uint8_t *subindex, uei *request) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    addressTo(*request, option | UEI_OPTION_SET, binding_->index | UEI_INDEX_REQUEST);
    vErr sent = subindex == nullptr ? link->sendUEI(*request) : link->sendUEI(*request, *subindex);
    if (sent != vErrNone) {
        return sent;
    }
    return awaitReply(*link, option | UEI_OPTION_SET_REPLY, *request);
}

// Stamps module address, class code, option and index onto the record; it reads the module
// unchecked, so it is only reached after boundLink succeeded.
void EntityClass::addressTo(uei &record, uint8_t option, uint8_t index) const {
    record.module = binding_->module->getModuleAddress();
    record.command = binding_->classCode;
    record.option = option;
    record.index = index;
}

// Takes the reply to this entity's option (as it appears in the reply) into `reply`, with the
// reply filter given or the link's own; a device's error reply gives its code.
vErr EntityClass::awaitReply(Link &link, uint8_t option, uei &reply, vPacketFilter filter) {
    // The record is addressed with the plain index and no request bit, which also clears an error
    // bit left from an earlier chunk before each wait.
    addressTo(reply, option, binding_->index);
    vErr result =
        filter == nullptr
            ? link.receiveUEI(reply.module, reply.command, option, reply.index, &reply)
            : link.receiveUEI(reply.module, reply.command, option, reply.index, &reply, filter);
    if (result != vErrNone) {
        return result;
    }
    return isErrorReply(reply) ? errorCode(reply) : vErrNone;
}

vErr EntityClass::callUEI(uint8_t option) {
    uei request = valueRequest(ueiTypeVoid, 0);
    return setUEI(option, &request);
}

vErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei request = valueRequest(ueiTypeByte, value);
    return setUEI(option, &request);
}

vErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei request = valueRequest(ueiTypeShort, value);
    return setUEI(option, &request);
}

vErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei request = valueRequest(ueiTypeInt, value);
    return setUEI(option, &request);
}

vErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei request = valueRequest(ueiTypeByte, value);
    return setUEI(option, subindex, &request);
}

vErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei request = valueRequest(ueiTypeShort, value);
    return setUEI(option, subindex, &request);
}

vErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei request = valueRequest(ueiTypeInt, value);
    return setUEI(option, subindex, &request);
}

vErr EntityClass::setUEIBytes(uint8_t option, const uint8_t *data, uint32_t length) {
    // A null pointer is allowed only with length 0, which sends an empty sequence.
    if (data == nullptr && length > 0) {
        return vErrParam;
    }
    uei request = valueRequest(ueiTypeBytes, 0);
    request.value.bytesData = const_cast<uint8_t *>(data); // only read when sending
    request.value.bytesLength = length;
    return setUEI(option, &request);
}

vErr EntityClass::getUEI8(uint8_t option, uint8_t *value) {
    return fetch(value, valueRequest(ueiTypeVoid, 0), [&](uei &r) { return getUEI(option, &r); });
}

vErr EntityClass::getUEI16(uint8_t option, uint16_t *value) {
    return fetch(value, valueRequest(ueiTypeVoid, 0), [&](uei &r) { return getUEI(option, &r); });
}

vErr EntityClass::getUEI32(uint8_t option, uint32_t *value) {
    return fetch(value, valueRequest(ueiTypeVoid, 0), [&](uei &r) { return getUEI(option, &r); });
}

// A get of a subindex sends the subindex as the request's one-byte value.
vErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t *value) {
    return fetch(value, valueRequest(ueiTypeByte, subindex),
                 [&](uei &r) { return getUEI(option, &r); });
}

vErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t *value) {
    return fetch(value, valueRequest(ueiTypeByte, subindex),
                 [&](uei &r) { return getUEI(option, &r); });
}

vErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t *value) {
    return fetch(value, valueRequest(ueiTypeByte, subindex),
                 [&](uei &r) { return getUEI(option, &r); });
}

// Receive filter for byte-sequence gets: 0 leaves a packet untaken and 1 takes it. A packet is
// taken only when its address, class code, option and masked index match the transfer record and
// it is not a stream packet.
uint8_t EntityClass::sUEIBytesFilter(const vPacket *packet, const void *ref) {
    // The filter is the receiver's only way to hand back what it took.
    uei *transfer = static_cast<uei *>(const_cast<void *>(ref));
    if (packet == nullptr || packet->address != transfer->module ||
        packet->dataSize < UEI_HEADER_SIZE || packet->data[0] != transfer->command ||
        packet->data[1] != transfer->option || (packet->data[2] & UEI_INDEX_STREAM) != 0 ||
        (packet->data[2] & UEI_INDEX_MASK) != (transfer->index & UEI_INDEX_MASK)) {
        return 0;
    }
    // An error packet is taken whatever its sequence; its code byte, or vErrUnknown when it ends
    // at the header, becomes the result awaitReply returns.
    if ((packet->data[2] & UEI_INDEX_ERROR) != 0) {
        transfer->index = packet->data[2];
        transfer->value.byteVal =
            packet->dataSize > UEI_HEADER_SIZE ? packet->data[3] : uint8_t{vErrUnknown};
        return 1;
    }
    // A chunk whose sequence number is not the one expected next is left untaken.
    if (packet->dataSize < kSequenceOverhead ||
        getUEIBytesSequence(packet) != transfer->value.bytesSequence) {
        return 0;
    }
    uint32_t count = packet->dataSize - kSequenceOverhead;
    uint32_t *received = transfer->value.bytesReceived;
    // Overflow takes the packet but copies nothing: with capacity 10, 6 bytes already in and a
    // 5-byte chunk, 11 > 10 sets the error bit and awaitReply returns vErrMemory.
    if (*received + count > transfer->value.bytesLength) {
        transfer->index |= UEI_INDEX_ERROR;
        transfer->value.byteVal = vErrMemory;
        return 1;
    }
    std::memcpy(transfer->value.bytesData, packet->data + UEI_HEADER_SIZE, count);
    // The write pointer advances so the next chunk appends after this one.
    transfer->value.bytesData += count;
    *received += count;
    // Zero here ends the loop in getUEIBytes.
    transfer->value.bytesContinue = getUEIBytesContinue(packet);
    return 1;
}

uint8_t EntityClass::getUEIBytesSequence(const vPacket *packet) {
    return vUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const vPacket *packet) {
    return vUEI_getBytesContinue(packet) ? 1 : 0;
}

vErr EntityClass::getUEIBytes(uint8_t option, uint8_t *buffer, uint32_t capacity,
                              uint32_t *received) {
    // Null pointers and zero capacity are refused before anything is sent.
    if (buffer == nullptr || received == nullptr || capacity == 0) {
        return vErrParam;
    }
    *received = 0;
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    uei request = valueRequest(ueiTypeVoid, 0);
    addressTo(request, option | UEI_OPTION_GET, binding_->index | UEI_INDEX_REQUEST);
    if (vErr result = link->sendUEI(request); result != vErrNone) {
        return result;
    }
    uei transfer = valueRequest(ueiTypeBytes, 0);
    transfer.value.bytesData = buffer;
    transfer.value.bytesLength = capacity;
    transfer.value.bytesReceived = received;
    // One request is sent, then one chunk is awaited per pass. *received was reset to 0 beforehand
    // and counts what was copied, including chunks kept before a later failure.
    for (;;) {
        if (vErr result = awaitReply(*link, option, transfer, sUEIBytesFilter);
            result != vErrNone || transfer.value.bytesContinue == 0) {
            return result;
        }
        // After each chunk that says more follow, the expected sequence number steps by one and
        // wraps, so 127 is followed by 0.
        transfer.value.bytesSequence = (transfer.value.bytesSequence + 1) & kSequenceNumberMask;
    }
}

// Turns a byte count into whole units: 12 bytes with unit 4 become 3, while 10 bytes give
// vErrMemory and leave the count at 10.
vErr EntityClass::getUEIBytesCheck(uint32_t *count, uint32_t unit) {
    if (count == nullptr || unit == 0) {
        return vErrParam;
    }
    if (*count % unit != 0) {
        return vErrMemory;
    }
    *count /= unit;
    return vErrNone;
}

vErr EntityClass::getUEIWords(uint8_t option, uint32_t *words, uint32_t capacity, uint32_t *count) {
    vErr result =
        getUEIBytes(option, reinterpret_cast<uint8_t *>(words), capacity * kWordSize, count);
    if (result == vErrNone) {
        getUEIBytesCheck(count, kWordSize); // a count that is no multiple stays in bytes
    }
    return result;
}

vErr EntityClass::setUEIWords(uint8_t option, const uint32_t *words, uint32_t count) {
    // Words go out in the host's in-memory byte order, as count times four bytes.
    return setUEIBytes(option, reinterpret_cast<const uint8_t *>(words), count * kWordSize);
}

// Sends nothing and waits for a reply to option addressed to this entity; the third argument is
// ignored. A reply without a scalar gives vErrSize.
vErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t *value, uint32_t) {
    if (value == nullptr) {
        return vErrParam;
    }
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    uei reply = valueRequest(ueiTypeVoid, 0);
    if (vErr result = awaitReply(*link, option, reply); result != vErrNone) {
        return result;
    }
    return replyValue(reply, value) ? vErrNone : vErrSize;
}

vErr EntityClass::drainUEI(uint8_t option) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    // Discards queued packets for this module, class code, option and index, so a later wait sees
    // only new ones.
    return link->dropMatchingUEIPackets(binding_->module->getModuleAddress(), binding_->classCode,
                                        option, binding_->index);
}

} // namespace Veltrona::Quillmark

namespace Veltrona::Quillmark {

vErr EntityClass::setStreamEnabled(uint8_t enable) {
    // The wildcard option with no callback turns streaming on or off for every option of this
    // entity.
    return registerOptionCallback(STREAM_WILDCARD, enable != 0, nullptr, nullptr);
}

vErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback,
                                         void *reference) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    return link->registerStreamCallback(binding_->module->getModuleAddress(), binding_->classCode,
                                        option, binding_->index, enable, callback, reference);
}

vErr EntityClass::getStreamStatus(StreamStatusEntry *entries, uint32_t capacity, uint32_t *count) {
    Link *link = boundLink();
    if (link == nullptr) {
        return vErrResource;
    }
    // Option and subindex are both wildcards, so the entries cover all of this entity's streams,
    // up to capacity.
    return link->getStreamStatus(binding_->module->getModuleAddress(), binding_->classCode,
                                 STREAM_WILDCARD, binding_->index, STREAM_WILDCARD, entries,
                                 capacity, count);
}

} // namespace Veltrona::Quillmark
