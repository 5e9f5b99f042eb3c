/*
 * Declares a hobby servo entity whose enable, position and reverse settings each pair a get and a
 * set on one number.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A hobby servo output.
class QM_CLASS_API RCServoClass : public EntityClass {
    QM_ENTITY_CLASS(13)

    QM_G8(getEnable, 1)
    QM_S8(setEnable, 1)
    QM_G8(getPosition, 2)
    QM_S8(setPosition, 2)
    QM_G8(getReverse, 3)
    QM_S8(setReverse, 3)
};

} // namespace Veltrona::Quillmark
