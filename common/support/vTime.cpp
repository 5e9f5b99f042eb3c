/*
 * Exposes the platform's monotonic millisecond clock, cut to 32 bits so it wraps about every 49.7
 * days, and its sleep.
 */
#include "platform/platform.h"

#include <quillmark/vTime.h>

uint32_t vTime_GetMSTicks(void) {
    return static_cast<uint32_t>(platform::monotonicMilliseconds());
}

vErr vTime_MSSleep(uint32_t milliseconds) {
    if (milliseconds != 0) {
        platform::sleepMilliseconds(milliseconds);
    }
    return vErrNone;
}
