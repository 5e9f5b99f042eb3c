/*
 * Each method hands one store-slot request to the bound link, passing the module's address and
 * this entity's index as the store number. When no link is bound, the method answers vErrResource
 * without calling module() and leaves its outputs untouched.
 */
#include <quillmark/Module.h>
#include <quillmark/StoreClass.h>

namespace Veltrona::Quillmark {

// Slot transfers go through the link's store-slot service, with this entity's index as the
// store.

vErr StoreClass::getSlotCapacity(uint8_t slot, uint16_t *capacity) {
    // boundLink() is null both while the entity is unbound and while its module has no link. The
    // ternary then never evaluates the module()->getModuleAddress() branch.
    Link *link = boundLink();
    return link == nullptr
               ? vErrResource
               : link->storeSlotCapacity(module()->getModuleAddress(), getIndex(), slot, capacity);
}

vErr StoreClass::getSlotSize(uint8_t slot, uint16_t *size) {
    Link *link = boundLink();
    return link == nullptr
               ? vErrResource
               : link->storeSlotSize(module()->getModuleAddress(), getIndex(), slot, size);
}

// The length here is 16 bits, although Link::loadStoreSlot takes 32. The value widens without
// loss, so a call can name at most 65535 bytes.
vErr StoreClass::loadSlot(uint8_t slot, const uint8_t *data, uint16_t length) {
    Link *link = boundLink();
    return link == nullptr
               ? vErrResource
               : link->loadStoreSlot(module()->getModuleAddress(), getIndex(), slot, data, length);
}

// The arguments run capacity then buffer here, but Link takes buffer then capacity, so they are
// swapped when passed on. On vErrOverrun the buffer holds the first `capacity` bytes.
vErr StoreClass::unloadSlot(uint8_t slot, uint32_t capacity, uint8_t *buffer, uint32_t *read) {
    Link *link = boundLink();
    return link == nullptr ? vErrResource
                           : link->unloadStoreSlot(module()->getModuleAddress(), getIndex(), slot,
                                                   buffer, capacity, read);
}

} // namespace Veltrona::Quillmark
