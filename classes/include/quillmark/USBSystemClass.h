/*
 * Declares a hub's USB system entity: upstream port choice, with separate high-speed and
 * super-speed variants, enumeration delay, selector mode, override and maximum data rates.
 * Port-wide lists and behaviour configs travel as word lists, and each get shares its number with
 * its set.
 */
#pragma once
#include <quillmark/EntityOptions.h>

namespace Veltrona::Quillmark {

// The USB system of a hub: upstream selection and port-wide lists.
class QM_CLASS_API USBSystemClass : public EntityClass {
    // The data-role list and the state list can only be read; the enabled list, the mode list and
    // both behaviour configs can also be written.
    QM_ENTITY_CLASS(38)

    QM_G8(getUpstream, 2)
    QM_S8(setUpstream, 2)
    QM_G32(getEnumerationDelay, 3)
    QM_S32(setEnumerationDelay, 3)
    QM_G32(getDataRoleList, 4)
    QM_G32(getEnabledList, 5)
    QM_S32(setEnabledList, 5)
    QM_GWORDS(getModeList, 6)
    QM_SWORDS(setModeList, 6)
    QM_GWORDS(getStateList, 7)
    QM_G8(getPowerBehavior, 8)
    QM_S8(setPowerBehavior, 8)
    QM_GWORDS(getPowerBehaviorConfig, 9)
    QM_SWORDS(setPowerBehaviorConfig, 9)
    QM_G8(getDataRoleBehavior, 10)
    QM_S8(setDataRoleBehavior, 10)
    QM_GWORDS(getDataRoleBehaviorConfig, 11)
    QM_SWORDS(setDataRoleBehaviorConfig, 11)
    QM_G8(getSelectorMode, 12)
    QM_S8(setSelectorMode, 12)
    QM_CALL(resetEntityToFactoryDefaults, 13)
    QM_G32(getOverride, 14)
    QM_S32(setOverride, 14)
    QM_G8(getUpstreamHS, 15)
    QM_S8(setUpstreamHS, 15)
    QM_G8(getUpstreamSS, 16)
    QM_S8(setUpstreamSS, 16)
    QM_G32(getDataHSMaxDatarate, 17)
    QM_S32(setDataHSMaxDatarate, 17)
    QM_G32(getDataSSMaxDatarate, 18)
    QM_S32(setDataSSMaxDatarate, 18)
};

} // namespace Veltrona::Quillmark
