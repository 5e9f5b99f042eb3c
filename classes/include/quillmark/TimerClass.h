/*
 * Declares a timer entity whose expiration and mode each pair a get and a set on one shared
 * number.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A timer.
class QM_CLASS_API TimerClass : public EntityClass {
    QM_ENTITY_CLASS(79)

    QM_G32(getExpiration, 1)
    QM_S32(setExpiration, 1)
    QM_G8(getMode, 2)
    QM_S8(setMode, 2)
};

} // namespace Veltrona::Quillmark
