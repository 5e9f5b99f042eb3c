#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A digital input or output pin.
class QM_CLASS_API DigitalClass : public EntityClass {
    QM_ENTITY_CLASS(31)

    QM_G8(getConfiguration, 1)
    QM_S8(setConfiguration, 1)
    QM_G8(getState, 2)
    QM_S8(setState, 2)
    QM_G32(getStateAll, 3)
    QM_S32(setStateAll, 3)
};

} // namespace Veltrona::Quillmark
