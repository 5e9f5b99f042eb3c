#pragma once
#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"

#include <quillmark/vErr.h>

#include <string>

// Writes the loader images of bird into an i.MX processor through its boot ROM and starts the
// loader at the file's entry address. portName "USB" means the ROM's USB HID loader; any other
// name is a serial port. vErrNotReady when the ROM cannot be reached, vErrConnection when an
// image did not go in.
vErr transferLoaderSDP(UpdaterDisplayInterface *display, BirdFile &bird,
                       const std::string &portName);
