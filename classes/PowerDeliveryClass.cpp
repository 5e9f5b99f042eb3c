/*
 * Reads and writes a module's power data objects through UEI options, each keyed by one attribute
 * byte. packDataObjectAttributes checks partner, power role and rule index and packs them. Each
 * data-object method builds its subindex that way first, then passes it to getUEI8/getUEI32 or
 * setUEI8/setUEI32. The methods that set data objects always pack partner 0. The request data
 * object uses a fixed subindex with only the role bit set, plus the partner bit on reads.
 */
#include <quillmark/PowerDeliveryClass.h>

namespace Veltrona::Quillmark {

namespace {
constexpr uint8_t kOptionDataObject = 1;
constexpr uint8_t kOptionDataObjectEnabled = 3;
constexpr uint8_t kOptionNumberOfDataObjects = 5;
constexpr uint8_t kOptionRequestDataObject = 6;
constexpr uint8_t kOptionResetDataObject = 15;

// The attribute byte: bit 7 power role - 1, bit 6 partner, bits 0..5 rule index.
constexpr uint8_t kRoleBit = 0x80;
constexpr uint8_t kPartnerBit = 0x40;
constexpr uint8_t kRuleMask = 0x3F;
constexpr uint8_t kRoleShift = 7;
constexpr uint8_t kPartnerShift = 6;
constexpr uint8_t kMaxPartner = 1;
constexpr uint8_t kMaxRuleIndex = 63;
// The request data object is named by the role bit alone, with the partner beside it.
constexpr uint8_t kRequestSubindex = 0x80;
} // namespace

vErr PowerDeliveryClass::packDataObjectAttributes(uint8_t *attributes, uint8_t partner,
                                                  uint8_t powerRole, uint8_t ruleIndex) {
    // powerRole must be 1 or 2 and is stored as powerRole - 1 in bit 7. Example: partner 1, role
    // 2, rule 5 gives 0x80 | 0x40 | 5 = 0xC5.
    if (attributes == nullptr || partner > kMaxPartner || (powerRole != 1 && powerRole != 2) ||
        ruleIndex > kMaxRuleIndex) {
        return vErrParam;
    }
    *attributes =
        static_cast<uint8_t>((powerRole - 1) << kRoleShift | partner << kPartnerShift | ruleIndex);
    return vErrNone;
}

// Reverses packDataObjectAttributes: 0xC5 gives role 2, partner 1, rule 5. Every byte decodes to
// valid fields, so no range check is needed.
vErr PowerDeliveryClass::unpackDataObjectAttributes(uint8_t attributes, uint8_t *partner,
                                                    uint8_t *powerRole, uint8_t *ruleIndex) {
    if (partner == nullptr || powerRole == nullptr || ruleIndex == nullptr) {
        return vErrParam;
    }
    *powerRole = static_cast<uint8_t>(((attributes & kRoleBit) >> kRoleShift) + 1);
    *partner = (attributes & kPartnerBit) >> kPartnerShift;
    *ruleIndex = attributes & kRuleMask;
    return vErrNone;
}

vErr PowerDeliveryClass::getNumberOfPowerDataObjects(uint8_t partner, uint8_t powerRole,
                                                     uint8_t *count) {
    uint8_t attributes = 0;
    // Rule index 0 only fills the byte; the count is asked for the partner and role pair.
    vErr result = packDataObjectAttributes(&attributes, partner, powerRole, 0);
    // A bad field and a null count both give vErrParam, not the packer's own result.
    if (result != vErrNone || count == nullptr) {
        return vErrParam;
    }
    return getUEI8(kOptionNumberOfDataObjects, attributes, count);
}

vErr PowerDeliveryClass::getPowerDataObject(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex,
                                            uint32_t *pdo) {
    uint8_t attributes = 0;
    vErr result = packDataObjectAttributes(&attributes, partner, powerRole, ruleIndex);
    if (result != vErrNone || pdo == nullptr) {
        return vErrParam;
    }
    return getUEI32(kOptionDataObject, attributes, pdo);
}

vErr PowerDeliveryClass::setPowerDataObject(uint8_t powerRole, uint8_t ruleIndex, uint32_t pdo) {
    uint8_t attributes = 0;
    // Writes always pack partner 0, so the partner bit is never set on a write.
    vErr result = packDataObjectAttributes(&attributes, 0, powerRole, ruleIndex);
    return result != vErrNone ? result : setUEI32(kOptionDataObject, attributes, pdo);
}

vErr PowerDeliveryClass::resetPowerDataObjectToDefault(uint8_t powerRole, uint8_t ruleIndex) {
    uint8_t attributes = 0;
    vErr result = packDataObjectAttributes(&attributes, 0, powerRole, ruleIndex);
    return result != vErrNone ? result : setUEI8(kOptionResetDataObject, attributes);
}

vErr PowerDeliveryClass::getPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex,
                                                   uint8_t *enabled) {
    uint8_t attributes = 0;
    // Like the setters, this read packs partner 0, so it reads the enable state of the partner-0
    // object.
    vErr result = packDataObjectAttributes(&attributes, 0, powerRole, ruleIndex);
    if (result != vErrNone || enabled == nullptr) {
        return vErrParam;
    }
    return getUEI8(kOptionDataObjectEnabled, attributes, enabled);
}

vErr PowerDeliveryClass::setPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex,
                                                   uint8_t enabled) {
    uint8_t attributes = 0;
    vErr result = packDataObjectAttributes(&attributes, 0, powerRole, ruleIndex);
    return result != vErrNone ? result : setUEI8(kOptionDataObjectEnabled, attributes, enabled);
}

vErr PowerDeliveryClass::getRequestDataObject(uint8_t partner, uint32_t *rdo) {
    if (partner > kMaxPartner || rdo == nullptr) {
        return vErrParam;
    }
    // Subindex 0x80 carries the partner in bit 6: partner 0 gives 0x80, and partner 1 gives 0xC0.
    return getUEI32(kOptionRequestDataObject,
                    static_cast<uint8_t>(kRequestSubindex | partner << kPartnerShift), rdo);
}

vErr PowerDeliveryClass::setRequestDataObject(uint32_t rdo) {
    // The write uses the bare role bit, the same subindex as a partner-0 read.
    return setUEI32(kOptionRequestDataObject, kRequestSubindex, rdo);
}

} // namespace Veltrona::Quillmark
