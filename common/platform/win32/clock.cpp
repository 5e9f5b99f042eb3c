#include "platform/platform.h"

#include <windows.h>

namespace platform {

namespace {

std::uint64_t counterFrequency() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER ticksPerSecond{};
        QueryPerformanceFrequency(&ticksPerSecond);
        return static_cast<std::uint64_t>(ticksPerSecond.QuadPart);
    }();
    return frequency;
}

} // namespace

std::uint64_t monotonicMilliseconds() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    const std::uint64_t frequency = counterFrequency();
    // Whole seconds first, so that the product never overflows however long the system runs.
    return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

// Windows has no signals that cut a sleep short.
void sleepMilliseconds(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

} // namespace platform
