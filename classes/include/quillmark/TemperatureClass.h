/*
 * Declares a temperature sensor that only reads its value, minimum and maximum, plus a call that
 * resets it to factory defaults.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A temperature sensor.
class QM_CLASS_API TemperatureClass : public EntityClass {
    QM_ENTITY_CLASS(33)

    QM_GI32(getValue, 1)
    QM_GI32(getValueMin, 2)
    QM_GI32(getValueMax, 3)
    QM_CALL(resetEntityToFactoryDefaults, 4)
};

} // namespace Veltrona::Quillmark
