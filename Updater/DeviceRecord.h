#pragma once
#include <quillmark/vErr.h>
#include <quillmark/vLinkSpec.h>

#include <cstdint>
#include <string>
#include <vector>

// One device found by the discover command.
struct DeviceRecord {
    // How the device is reached; its module, router, router serial and model are those the
    // device itself reported.
    linkSpec spec{};
    // The I2C address at which a router's bus scan found the module; 0 when found directly.
    uint16_t busAddress = 0;
    // 0 when the query failed.
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    // The first error met while querying the device.
    vErr error = vErrNone;
};

using DeviceList = std::vector<DeviceRecord>;
