/*
 * Declares the operations of a USB-C power-delivery entity. Most come from the entity macros,
 * where a get and its set share one number: power role on 22, override on 41, flag mode on 44. The
 * data-object methods take explicit partner, power role and rule index arguments, and the two
 * static helpers convert between those fields and their packed byte.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// The power-delivery controller of a USB-C port.
class QM_CLASS_API PowerDeliveryClass : public EntityClass {
    QM_ENTITY_CLASS(36)

    QM_GWORDS(getPowerDataObjectList, 2)
    QM_G8_SUB(getPowerDataObjectEnabledList, 4)
    QM_G8(getConnectionState, 7)
    QM_G8(getCableVoltageMax, 16)
    QM_G8(getCableCurrentMax, 17)
    QM_G8(getCableSpeedMax, 18)
    QM_G8(getCableType, 19)
    QM_G8(getCableOrientation, 20)
    QM_G8(getPowerRole, 22)
    QM_S8(setPowerRole, 22)
    QM_G8(getPowerRolePreferred, 23)
    QM_S8(setPowerRolePreferred, 23)
    QM_G8(getPeakCurrentConfiguration, 24)
    QM_S8(setPeakCurrentConfiguration, 24)
    QM_G8(getFastRoleSwapCurrent, 25)
    QM_S8(setFastRoleSwapCurrent, 25)
    QM_G32(getOverride, 41)
    QM_S32(setOverride, 41)
    QM_S8(request, 42)
    QM_G32(requestStatus, 43)
    QM_G8_SUB(getFlagMode, 44)
    QM_S8_SUB(setFlagMode, 44)
    QM_CALL(resetEntityToFactoryDefaults, 54)

    // Data objects named by partner (0 this port, 1 the partner), power role (1 or 2) and rule
    // index (0 to 63), which travel packed in the attribute byte.
    vErr getNumberOfPowerDataObjects(uint8_t partner, uint8_t powerRole, uint8_t *count);
    vErr getPowerDataObject(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex, uint32_t *pdo);
    // Setting, resetting and enabling take no partner, so they can only name this port's own
    // objects.
    vErr setPowerDataObject(uint8_t powerRole, uint8_t ruleIndex, uint32_t pdo);
    vErr resetPowerDataObjectToDefault(uint8_t powerRole, uint8_t ruleIndex);
    vErr getPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t *enabled);
    vErr setPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t enabled);
    // A request data object is read for a chosen partner but written with no partner argument.
    vErr getRequestDataObject(uint8_t partner, uint32_t *rdo);
    vErr setRequestDataObject(uint32_t rdo);
    // Static, so it needs no connected entity; the packed byte comes back through attributes and
    // the outcome as a vErr.
    static vErr packDataObjectAttributes(uint8_t *attributes, uint8_t partner, uint8_t powerRole,
                                         uint8_t ruleIndex);
    // The inverse of packDataObjectAttributes, splitting one byte back into its three fields.
    static vErr unpackDataObjectAttributes(uint8_t attributes, uint8_t *partner, uint8_t *powerRole,
                                           uint8_t *ruleIndex);
};

} // namespace Veltrona::Quillmark
