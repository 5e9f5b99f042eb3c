#pragma once
#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"

#include <quillmark/vErr.h>

#include <array>
#include <cstdint>
#include <string>

// The chip's four identifier words as its fuses hold them; a started live loader gives word j
// for parameter j.
using ChipIdentifier = std::array<uint32_t, 4>;

// Writes the loader images of bird into an i.MX processor through its boot ROM and starts the
// loader at the file's entry address. Before that it reads the chip's identifier through the
// ROM into identifier, by which the started loader is told from any other. portName "USB" means
// the ROM's USB HID loader; any other name is a serial port. vErrParse, after a message naming
// the file and before anything is sent, when the file does not hold the objects it declares;
// vErrNotReady when the ROM cannot be reached; vErrConnection when the identifier could not be
// read or an image did not go in.
vErr transferLoaderSDP(UpdaterDisplayInterface *display, BirdFile &bird,
                       const std::string &portName, ChipIdentifier &identifier);
