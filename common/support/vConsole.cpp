/*
 * Turns the platform's terminal check on a stdio stream into 1 or 0.
 */
#include <quillmark/vConsole.h>

#include "platform/platform.h"

int vConsole_IsTerminal(FILE *stream) {
    return platform::isTerminal(stream) ? 1 : 0;
}
