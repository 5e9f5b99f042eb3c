#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A pointer into a store, moving single values and whole transfers.
class QM_CLASS_API PointerClass : public EntityClass {
    QM_ENTITY_CLASS(7)

    QM_G16(getOffset, 1)
    QM_S16(setOffset, 1)
    QM_G8(getMode, 2)
    QM_S8(setMode, 2)
    QM_G8(getTransferStore, 3)
    QM_S8(setTransferStore, 3)
    QM_G8(getChar, 4)
    QM_S8(setChar, 4)
    QM_G16(getShort, 5)
    QM_S16(setShort, 5)
    QM_G32(getInt, 6)
    QM_S32(setInt, 6)
    QM_S8(initiateTransferToStore, 7)
    QM_S8(initiateTransferFromStore, 8)
};

} // namespace Veltrona::Quillmark
