#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A serial port of the module.
class QM_CLASS_API UARTClass : public EntityClass {
    QM_ENTITY_CLASS(35)

    QM_G8(getEnable, 1)
    QM_S8(setEnable, 1)
    QM_G32(getBaudRate, 2)
    QM_S32(setBaudRate, 2)
    QM_G8(getProtocol, 3)
    QM_S8(setProtocol, 3)
};

} // namespace Veltrona::Quillmark
