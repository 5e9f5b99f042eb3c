// -C: what a BIRD file holds, so that a damaged or wrong file shows before it reaches a device.
#include "BirdFile.h"
#include "Messages.h"
#include "UpdaterApp.h"

#include <quillmark/vFile.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// The type's name, or its number for types that carry no meaning here.
std::string objectTypeName(uint8_t type) {
    // Names only the five object kinds shown here; a type 9, for example, prints as "type 9".
    switch (type) {
    case BIRD_OBJ_LOADER:
        return "loader";
    case BIRD_OBJ_FIRMWARE:
        return "firmware";
    case BIRD_OBJ_OFFSETS:
        return "offsets";
    case BIRD_OBJ_DESCRIPTOR:
        return "descriptor";
    case BIRD_OBJ_ENTRY:
        return "entry";
    default:
        return "type " + std::to_string(type);
    }
}

// Only loader and firmware objects have their address printed; every other type shows "-" in that
// column.
bool isImage(const BirdObject &object) {
    return object.type == BIRD_OBJ_LOADER || object.type == BIRD_OBJ_FIRMWARE;
}

void printContents(UpdaterDisplayInterface *display, const BirdFile &file) {
    displayMessage(display, 0, "BIRD file [%s]", file.getFilename().c_str());
    displayMessage(display, 0, "  Name:                  %s", file.getName().c_str());
    displayMessage(display, 0, "  Version:               %s", file.getVersion().c_str());
    displayMessage(display, 0, "  Serial number:         %08X", file.getDescriptorSerial());
    displayMessage(display, 0, "  Model:                 %s", file.getModel().c_str());
    displayMessage(display, 0, "  Takes a serial number: %s",
                   file.takesSerialNumber() ? "yes" : "no");
    displayMessage(display, 0, "  Objects:               %u", file.objectCount());
    displayMessage(display, 0, "    %-3s %-10s %-10s %10s", "#", "Type", "Address", "Length");
    uint32_t index = 0;
    for (const BirdObject &object : file.objects()) {
        char address[16] = "-";
        if (isImage(object)) {
            // "0x" plus eight hex digits and the terminator take 11 of the 16 bytes.
            std::snprintf(address, sizeof address, "0x%08X", object.address);
        }
        // Indexes count from 0 in the order objects() yields them, so a row number gives an
        // object's position in the file.
        displayMessage(display, 0, "    %-3u %-10s %-10s %10u", index++,
                       objectTypeName(object.type).c_str(), address, object.length);
    }
}

} // namespace

bool UpdaterApp::checkBirdFile(const std::string &path) {
    // Checked in order of cost: existence, then isBirdFile, then a full load, so each kind of
    // failure gets its own message.
    if (!vFile_Exists(path.c_str())) {
        displayMessage(display_, 1, "BIRD file not found: %s", path.c_str());
        return false;
    }
    if (!BirdFile::isBirdFile(path)) {
        displayMessage(display_, 1, "Not a BIRD file: %s", path.c_str());
        return false;
    }
    try {
        BirdFile file(path);
        printContents(display_, file);
        // The contents are printed before the consistency check, so a damaged file still shows
        // what it declares before the error appears.
        if (!file.isConsistent()) {
            displayMessage(display_, 1,
                           "Damaged BIRD file: its objects do not match what it "
                           "declares (-X 0x8 shows the details)");
            return false;
        }
        return true;
    } catch (const std::runtime_error &) {
        // Loading throws std::runtime_error on a file that cannot be read. It is reported here
        // rather than passed on, since commands report failures in their result.
        displayMessage(display_, 1, "Failed to load bird file %s", path.c_str());
        return false;
    }
}
