/*
 * Declares a relay entity with a readable and writable enable on number 1 and a read-only voltage.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A relay.
class QM_CLASS_API RelayClass : public EntityClass {
    QM_ENTITY_CLASS(34)

    QM_G8(getEnable, 1)
    QM_S8(setEnable, 1)
    QM_GI32(getVoltage, 2)
};

} // namespace Veltrona::Quillmark
