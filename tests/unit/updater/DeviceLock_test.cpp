/*
 * Checks that a per-device lock in a directory admits one holder at a time. A second acquire for
 * the same serial waits its given time, returns null and puts one error naming the serial on the
 * display. The lock is freed when its holder is destroyed, and its only file is named .lock. A
 * directory that does not exist fails with an error report.
 */
#include "DeviceLock.h"

#include "support/RecordingDisplay.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

TEST(DeviceLock, SecondHolderWaitsThenRefusesNamingTheDevice) {
    TemporaryDirectory directory;
    RecordingDisplay display;
    auto first = DeviceLock::acquire(&display, directory.path(), kSerial, 0);
    ASSERT_NE(first, nullptr);
    // The last argument is the time to wait. Giving 120 here, against 0 for the first holder, lets
    // the refusal wait before it fails.
    EXPECT_EQ(DeviceLock::acquire(&display, directory.path(), kSerial, 120), nullptr);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0],
              "Device 40F5849A is in use by another Updater; try again when it has finished");
}

TEST(DeviceLock, ReleasedWhenTheHolderGoes) {
    TemporaryDirectory directory;
    RecordingDisplay display;
    auto first = DeviceLock::acquire(&display, directory.path(), kSerial, 0);
    ASSERT_NE(first, nullptr);
    first.reset();
    EXPECT_NE(DeviceLock::acquire(&display, directory.path(), kSerial, 0), nullptr);
    EXPECT_TRUE(display.errors.empty());
}

TEST(DeviceLock, LockFileIsHiddenFromStoreListings) {
    TemporaryDirectory directory;
    RecordingDisplay display;
    auto lock = DeviceLock::acquire(&display, directory.path(), kSerial, 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(directoryNames(directory.path()), std::vector<std::string>{".lock"});
}

TEST(DeviceLock, MissingDirectoryIsReportedNotWaitedFor) {
    TemporaryDirectory directory;
    RecordingDisplay display;
    EXPECT_EQ(DeviceLock::acquire(&display, directory.file("absent"), kSerial, 5000), nullptr);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_NE(display.errors[0].find("Could not lock device 40F5849A in "), std::string::npos);
}

} // namespace
