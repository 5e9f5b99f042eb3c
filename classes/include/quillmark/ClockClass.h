/*
 * Declares entity class 83, one option per date or time field. Reading a full timestamp therefore
 * takes six separate exchanges.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// The real-time clock.
class QM_CLASS_API ClockClass : public EntityClass {
    // 83 becomes kClassCode and the command byte used by init(module, index).
    QM_ENTITY_CLASS(83)

    QM_G16(getYear, 1)
    QM_S16(setYear, 1)
    QM_G8(getMonth, 2)
    QM_S8(setMonth, 2)
    QM_G8(getDay, 3)
    QM_S8(setDay, 3)
    QM_G8(getHour, 4)
    QM_S8(setHour, 4)
    QM_G8(getMinute, 5)
    QM_S8(setMinute, 5)
    QM_G8(getSecond, 6)
    QM_S8(setSecond, 6)
};

} // namespace Veltrona::Quillmark
