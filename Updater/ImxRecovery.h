#pragma once
// The i.MX half of a recovery: the live loader started over the boot ROM's serial download
// protocol, then reached as a device on USB.
#include "BirdFile.h"
#include "UpdaterApp.h"
#include "UpdaterDisplayInterface.h"

#include <cstdint>
#include <string>

// Starts the live loader through the boot ROM on port ("USB" for the processor's HID boot
// loader) and gives the chip's four identifier words, the loader's first word last. Only a
// loader that gives the words the ROM read from the chip counts as started: another chip's,
// left running by an earlier run, is refused. The loader is reset afterwards when reset is set.
bool _get_fingerprint_imx(UpdaterDisplayInterface *display, UpdaterApp &app,
                          const std::string &portName, uint32_t serial,
                          const std::string &birdFileName, ChipFingerprint &fingerprint,
                          bool reset);

// Transfers the firmware images of file over USB to the started live loader of the chip with
// this fingerprint, and to no other.
bool recoverOverLink(UpdaterDisplayInterface *display, BirdFile &file, uint32_t serial,
                     const ChipFingerprint &fingerprint);
