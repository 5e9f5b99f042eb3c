/*
 * Declares entity class 30 as a list of option shapes. A getter and setter with the same code
 * share one option, so getVoltage and setVoltage both exchange option 3 as a signed 32-bit value.
 * initiateBulkCapture sends option 6 as a call with no value.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// An analog input or output, with bulk capture.
class QM_CLASS_API AnalogClass : public EntityClass {
    // Fixes kClassCode at 30, which init(module, index) passes on as the entity's UEI command
    // byte.
    QM_ENTITY_CLASS(30)

    QM_G8(getConfiguration, 1)
    QM_S8(setConfiguration, 1)
    QM_G16(getValue, 2)
    QM_S16(setValue, 2)
    QM_GI32(getVoltage, 3)
    QM_SI32(setVoltage, 3)
    QM_G32(getBulkCaptureSampleRate, 4)
    QM_S32(setBulkCaptureSampleRate, 4)
    QM_G32(getBulkCaptureNumberOfSamples, 5)
    QM_S32(setBulkCaptureNumberOfSamples, 5)
    QM_CALL(initiateBulkCapture, 6)
    QM_G8(getBulkCaptureState, 7)
    QM_G8(getRange, 8)
    QM_S8(setRange, 8)
    QM_G8(getEnable, 9)
    QM_S8(setEnable, 9)
};

} // namespace Veltrona::Quillmark
