#pragma once
#include "UpdaterDisplayInterface.h"

// A display that shows nothing, for code under measurement or fuzzing that must be handed one.
class SilentDisplay final : public UpdaterDisplayInterface {
  public:
    void clearLine(bool) override {}
    void showProgress(double, const char *) override {}
    void showActivity(bool, const char *) override {}
    void showMessage(const char *) override {}
    void showError(const char *) override {}
};
