/*
 * Reads the thread's allowed CPU set and narrows it to the highest-numbered CPU in it, scanning
 * down from CPU_SETSIZE - 1. Returns -1 if reading or setting the mask fails or the set is empty.
 */
#include "support/CpuPinning.h"

#include <sched.h>

int pinToOneCpu() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return -1;
    }
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
        }
    }
    return -1;
}
