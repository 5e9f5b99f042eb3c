#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A store of the module, made of slots.
class QM_CLASS_API StoreClass : public EntityClass {
    QM_ENTITY_CLASS(77)

    QM_S8(slotEnable, 1)
    QM_S8(slotDisable, 2)
    QM_G8_SUB(getSlotState, 3)
    QM_G8_SUB(getSlotLocked, 7)
    QM_S8_SUB(setSlotLocked, 7)
    // Slot transfers through the link's store-slot service.
    vErr getSlotCapacity(uint8_t slot, uint16_t *capacity);
    vErr getSlotSize(uint8_t slot, uint16_t *size);
    vErr loadSlot(uint8_t slot, const uint8_t *data, uint16_t length);
    vErr unloadSlot(uint8_t slot, uint32_t capacity, uint8_t *buffer, uint32_t *read);
};

} // namespace Veltrona::Quillmark
