/*
 * Gives the path separator on Windows, a single backslash.
 */
#include "platform/platform.h"

namespace platform {

const char *const kPathSeparator = "\\";

} // namespace platform
