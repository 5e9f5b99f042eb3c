#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// The signal equalizer of a high-speed data path.
class QM_CLASS_API EqualizerClass : public EntityClass {
    QM_ENTITY_CLASS(15)

    QM_G8_SUB(getReceiverConfig, 1)
    QM_S8_SUB(setReceiverConfig, 1)
    QM_G8(getTransmitterConfig, 2)
    QM_S8(setTransmitterConfig, 2)
};

} // namespace Veltrona::Quillmark
