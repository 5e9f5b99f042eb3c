#pragma once
// Where a broker listens and announces itself.

#include <string>

class vServer_ZeroMQ;

// Chooses the interface the broker serves and returns the text of the interface its beacon uses;
// sets the beacon host address for a broker that serves this host alone.
std::string vServer_ConfigureInterface(vServer_ZeroMQ &broker);
// Creates the beacon on that interface, listening for discovery searches, and records the
// address it uses; false when it cannot be made.
bool vServer_CreateBeacon(vServer_ZeroMQ &broker, const std::string &interfaceText);
