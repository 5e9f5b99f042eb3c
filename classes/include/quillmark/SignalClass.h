/*
 * Declares a pulse-width signal output whose enable, invert, T3 time and T2 time each pair a get
 * and a set on one number.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A pulse-width signal output.
class QM_CLASS_API SignalClass : public EntityClass {
    QM_ENTITY_CLASS(14)

    QM_G8(getEnable, 1)
    QM_S8(setEnable, 1)
    QM_G8(getInvert, 2)
    QM_S8(setInvert, 2)
    QM_G32(getT3Time, 3)
    QM_S32(setT3Time, 3)
    QM_G32(getT2Time, 4)
    QM_S32(setT2Time, 4)
};

} // namespace Veltrona::Quillmark
