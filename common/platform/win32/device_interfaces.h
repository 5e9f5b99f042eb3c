#pragma once
// The present devices that expose one device-interface class, as SetupAPI lists them.

#include <windows.h>

#include <string>
#include <vector>

namespace platform {

struct PresentInterface {
    std::wstring path;         // what CreateFileW opens
    std::string instanceId;    // the device's, as "USB\VID_2B87&PID_0104\40F5849A"
    std::string parentId;      // the parent device's instance id; empty without one
    std::string parentService; // the parent's driver service, as "usbccgp"; empty without one
};

// Every present interface of the class, in the order SetupAPI lists them; false when the list
// cannot be had.
bool presentInterfaces(const GUID &interfaceClass, std::vector<PresentInterface> *found);

} // namespace platform
