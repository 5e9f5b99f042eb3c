/*
 * Declares a power rail entity. Voltage, current, power and resistance each have a setpoint, and
 * current, power and voltage also have limits that can be written back. Measured voltage, current,
 * power, resistance and temperature, kelvin-sensing state and operational state can only be read.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// A power rail or supply.
class QM_CLASS_API RailClass : public EntityClass {
    // clearFaults is a call that takes no value, on number 20.
    QM_ENTITY_CLASS(32)

    QM_GI32(getVoltage, 1)
    QM_GI32(getCurrent, 2)
    QM_GI32(getCurrentLimit, 3)
    QM_SI32(setCurrentLimit, 3)
    QM_GI32(getTemperature, 4)
    QM_G8(getEnable, 5)
    QM_S8(setEnable, 5)
    QM_G8(getKelvinSensingEnable, 7)
    QM_S8(setKelvinSensingEnable, 7)
    QM_G8(getKelvinSensingState, 8)
    QM_G8(getOperationalMode, 9)
    QM_S8(setOperationalMode, 9)
    QM_G32(getOperationalState, 10)
    QM_GI32(getVoltageSetpoint, 11)
    QM_SI32(setVoltageSetpoint, 11)
    QM_GI32(getCurrentSetpoint, 12)
    QM_SI32(setCurrentSetpoint, 12)
    QM_GI32(getVoltageMinLimit, 13)
    QM_SI32(setVoltageMinLimit, 13)
    QM_GI32(getVoltageMaxLimit, 14)
    QM_SI32(setVoltageMaxLimit, 14)
    QM_GI32(getPower, 15)
    QM_GI32(getPowerSetpoint, 16)
    QM_SI32(setPowerSetpoint, 16)
    QM_GI32(getPowerLimit, 17)
    QM_SI32(setPowerLimit, 17)
    QM_GI32(getResistance, 18)
    QM_GI32(getResistanceSetpoint, 19)
    QM_SI32(setResistanceSetpoint, 19)
    QM_CALL(clearFaults, 20)
};

} // namespace Veltrona::Quillmark
