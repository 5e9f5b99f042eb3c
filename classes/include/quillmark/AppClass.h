#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A user application on the module: execute passes it a parameter and can wait for its answer.
class QM_CLASS_API AppClass : public EntityClass {
    QM_ENTITY_CLASS(5)

    QM_S32(execute, 1)
    // Sets option 1 to param, then waits for the application's answer on option 2. Answers
    // queued from earlier runs are discarded first.
    vErr execute(uint32_t param, uint32_t *returnValue, uint32_t unused);
};

} // namespace Veltrona::Quillmark
