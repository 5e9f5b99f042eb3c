/*
 * Lists the present devices that expose one device-interface class, using SetupAPI. For each
 * interface it records the path to open, the instance id of its device, and that device's parent's
 * instance id and driver service, which come from the configuration manager. presentInterfaces
 * walks the set by index, readDetail supplies the path and device node, and the helpers fill in
 * the rest, leaving a string empty when its lookup fails.
 */
#include "platform/win32/device_interfaces.h"
#include "platform/win32/utf16.h"

#include <cfgmgr32.h>
#include <setupapi.h>

namespace platform {

namespace {

std::string instanceIdOf(DEVINST device) {
    ULONG length = 0;
    if (CM_Get_Device_ID_Size(&length, device, 0) != CR_SUCCESS) {
        return {};
    }
    // The reported size leaves out the terminator, so one more character is allotted and passed as
    // the buffer length.
    std::wstring id(length + 1, L'\0');
    std::string text;
    if (CM_Get_Device_IDW(device, id.data(), length + 1, 0) != CR_SUCCESS ||
        !toUtf8(id.c_str(), &text)) {
        return {};
    }
    return text;
}

std::string serviceOf(DEVINST device) {
    wchar_t service[256] = {};
    // The size is in bytes and offers one character less than the array holds, so the zeroed last
    // element keeps the name terminated even when it fills the buffer.
    ULONG size = sizeof service - sizeof service[0];
    std::string text;
    if (CM_Get_DevNode_Registry_PropertyW(device, CM_DRP_SERVICE, nullptr, service, &size, 0) !=
            CR_SUCCESS ||
        !toUtf8(service, &text)) {
        return {};
    }
    return text;
}

void describeParent(DEVINST device, PresentInterface *entry) {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, device, 0) == CR_SUCCESS) {
        entry->parentId = instanceIdOf(parent);
        entry->parentService = serviceOf(parent);
    }
}

// The interface's path and the device it belongs to; false when SetupAPI gives neither.
bool readDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *interfaceData, PresentInterface *entry,
                DEVINST *device) {
    DWORD required = 0;
    // This first call only learns the needed size, so its return value is ignored; the size is
    // checked on the next line instead.
    SetupDiGetDeviceInterfaceDetailW(set, interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return false;
    }
    // Held in words, so that the structure is aligned as it must be.
    std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(storage.data());
    // cbSize must be the fixed structure size, not required; required also counts the path text
    // that follows the structure.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA deviceData{};
    deviceData.cbSize = sizeof deviceData;
    if (SetupDiGetDeviceInterfaceDetailW(set, interfaceData, detail, required, nullptr,
                                         &deviceData) == 0) {
        return false;
    }
    entry->path = detail->DevicePath;
    *device = deviceData.DevInst;
    return true;
}

} // namespace

bool presentInterfaces(const GUID &interfaceClass, std::vector<PresentInterface> *found) {
    found->clear();
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &interfaceData) != 0;
         ++index) {
        PresentInterface entry;
        DEVINST device = 0;
        // An interface whose detail cannot be read is skipped rather than failing the whole list.
        if (!readDetail(set, &interfaceData, &entry, &device)) {
            continue;
        }
        entry.instanceId = instanceIdOf(device);
        describeParent(device, &entry);
        found->push_back(std::move(entry));
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

} // namespace platform
