#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A multiplexer selecting one of several channels.
class QM_CLASS_API MuxClass : public EntityClass {
    QM_ENTITY_CLASS(6)

    QM_G8(getEnable, 1)
    QM_S8(setEnable, 1)
    QM_G8(getChannel, 2)
    QM_S8(setChannel, 2)
    QM_GI32_SUB(getChannelVoltage, 3)
    QM_GI32(getConfiguration, 4)
    QM_SI32(setConfiguration, 4)
    QM_GI32(getSplitMode, 5)
    QM_SI32(setSplitMode, 5)
};

} // namespace Veltrona::Quillmark
