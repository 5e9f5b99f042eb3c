// Placeholder until the serial download protocol is in: no i.MX chip is recognised.
#include "ImxRecovery.h"

bool _get_fingerprint_imx(UpdaterDisplayInterface *, UpdaterApp &, const std::string &, uint32_t,
                          const std::string &, ChipFingerprint &, bool) {
    return false;
}

bool recoverOverLink(UpdaterDisplayInterface *, BirdFile &, uint32_t) {
    return false;
}
