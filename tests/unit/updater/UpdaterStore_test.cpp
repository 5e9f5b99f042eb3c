/*
 * Tests the device store, whose constructor makes the root with its parents or throws when it
 * cannot. OpenStore turns that exception into a display error, and devices are directories named
 * by the serial as eight upper-case hex digits. FindDevice matches any root entry whose name
 * contains that text and creates missing .settings as it goes, while FindDeviceDirectory only
 * looks. FindItems lists a device's visible entries. Debug output under the store mask is captured
 * wherever a test checks the log.
 */
#include "UpdaterStore.h"

#include "support/BirdWriter.h"
#include "support/DebugCapture.h"
#include "support/RecordingDisplay.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The debug mask under which the store writes its lines, as the captures below show.
constexpr unsigned kStoreMask = 0x1;

class UpdaterStoreTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
    std::string root = directory.file("store");
};

// Returns the constructor's exception text, or "built" when the store is made.
std::string constructionFailure(const std::string &root) {
    try {
        UpdaterStore store(root);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "built";
}

std::vector<std::string> namesOf(const std::vector<StoreItem> &items) {
    std::vector<std::string> names;
    for (const StoreItem &item : items) {
        // Directories get a trailing slash and the list is sorted, so comparisons do not depend on
        // listing order.
        names.push_back(item.getName() + (item.isDirectory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(UpdaterStoreTest, RootIsMadeWithItsParents) {
    std::string nested = directory.file("a/b/store");
    DebugCapture capture(kStoreMask);
    UpdaterStore store(nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(store.getRoot(), nested);
    // Building a second store on the same root is allowed; it logs that the root already exists
    // instead of creating it.
    UpdaterStore again(nested);
    EXPECT_EQ(capture.text(), "UpdaterStore: Created directory [" + nested +
                                  "].\n"
                                  "UpdaterStore: [" +
                                  nested + "] already exists.\n");
}

TEST_F(UpdaterStoreTest, RootThatIsAFileIsRefused) {
    writeWholeFile(root, "");
    EXPECT_EQ(constructionFailure(root), "UpdaterStore: " + root + " exists and is a file");
}

TEST_F(UpdaterStoreTest, RootThatCannotBeMadeIsRefused) {
    writeWholeFile(root, "");
    // The parent is a file, so making the root below it fails and the constructor throws with the
    // path and an error number.
    std::string below = root + "/inner";
    EXPECT_EQ(constructionFailure(below),
              "UpdaterStore: Could not create directory " + below + " error 12");
}

TEST_F(UpdaterStoreTest, OpenStoreReportsFailuresOnTheDisplay) {
    RecordingDisplay display;
    // The third argument names the caller and appears in the error text when the store cannot be
    // opened.
    EXPECT_TRUE(OpenStore(&display, root, "Download_Firmware").has_value());
    EXPECT_TRUE(display.errors.empty());

    std::string file = directory.file("plain");
    writeWholeFile(file, "");
    EXPECT_FALSE(OpenStore(&display, file, "load_bird").has_value());
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], "Failed to Create UpdaterStore in: load_bird - Exception: "
                                 "UpdaterStore: " +
                                     file + " exists and is a file");
    // A failure goes to the error list only; nothing is written as an ordinary message.
    EXPECT_TRUE(display.messages.empty());
}

TEST_F(UpdaterStoreTest, DevicesAreNamedByEightUpperCaseDigits) {
    UpdaterStore store(root);
    for (uint32_t serial : {0x40F5849Au, 0x1234u}) {
        StoreItem device = store.AddDevice(serial);
        EXPECT_EQ(device.getParent(), root);
        EXPECT_TRUE(device.isDirectory());
        EXPECT_TRUE(std::filesystem::is_directory(device.path()));
    }
    // 0x1234 is padded to 00001234, so both serials yield eight-digit names.
    EXPECT_EQ(directoryNames(root), (std::vector<std::string>{"00001234", "40F5849A"}));
    EXPECT_TRUE(store.FindDevice(0x1234, nullptr));
    // 0x12345 is looked for as 00012345, which neither name contains.
    EXPECT_FALSE(store.FindDevice(0x12345, nullptr));
}

TEST_F(UpdaterStoreTest, AddDeviceKeepsAnExistingHistory) {
    UpdaterStore store(root);
    store.AddDevice(0x40F5849A);
    writeWholeFile(root + "/40F5849A/.settings", "LATEST_DOWNLOAD=77.bird\n");
    // Adding a device that already exists keeps its .settings rather than resetting them.
    StoreItem device = store.AddDevice(0x40F5849A);
    EXPECT_EQ(device.attributes().GetString("LATEST_DOWNLOAD", nullptr), "77.bird");
}

TEST_F(UpdaterStoreTest, AddDeviceForRecordLeavesTheHistoryToTheFirstRecord) {
    UpdaterStore store(root);
    // AddDeviceForRecord leaves the new directory empty. After the first Amend, the settings found
    // hold both the amended key and a non-empty CREATED_TIME.
    StoreItem device = store.AddDeviceForRecord(0x40F5849A);
    EXPECT_EQ(device.path(), root + "/40F5849A");
    EXPECT_TRUE(device.isDirectory());
    EXPECT_TRUE(directoryNames(device.path()).empty());
    ASSERT_EQ(device.attributes().Amend({{"LATEST_DOWNLOAD", "77.bird"}}), vErrNone);
    std::optional<StoreItem> found = store.FindDeviceDirectory(0x40F5849A);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->attributes().GetString("LATEST_DOWNLOAD", nullptr), "77.bird");
    EXPECT_NE(found->attributes().GetString("CREATED_TIME", nullptr), "");
}

TEST_F(UpdaterStoreTest, AddDeviceForRecordKeepsAnExistingHistory) {
    UpdaterStore store(root);
    store.AddDevice(0x40F5849A);
    writeWholeFile(root + "/40F5849A/.settings", "CREATED_TIME=then\nLATEST_TRANSFER=5\n");
    StoreItem device = store.AddDeviceForRecord(0x40F5849A);
    ASSERT_EQ(device.attributes().Amend({{"LATEST_DOWNLOAD", "77.bird"}}), vErrNone);
    // Amending an existing history keeps its keys and adds the new one. The file then starts with
    // all three keys in the order shown, which is alphabetical.
    EXPECT_EQ(readWholeFile(root + "/40F5849A/.settings")
                  .rfind("CREATED_TIME=then\n"
                         "LATEST_DOWNLOAD=77.bird\n"
                         "LATEST_TRANSFER=5\n",
                         0),
              0u);
}

TEST_F(UpdaterStoreTest, AddDeviceRefusesAFileInTheWay) {
    UpdaterStore store(root);
    writeWholeFile(root + "/40F5849A", "");
    // A plain file already using the device's name makes AddDevice throw.
    EXPECT_THROW(store.AddDevice(0x40F5849A), std::runtime_error);
}

TEST_F(UpdaterStoreTest, FindDeviceDirectoryMakesNothing) {
    UpdaterStore store(root);
    writeWholeFile(root + "/40F5849A.txt", "");
    // 40F5849A.txt contains the name but is not a directory, so FindDeviceDirectory reports
    // nothing and creates no entry.
    EXPECT_FALSE(store.FindDeviceDirectory(0x40F5849A));
    EXPECT_EQ(directoryNames(root), std::vector<std::string>{"40F5849A.txt"});
    store.AddDevice(0x40F5849A);
    writeWholeFile(root + "/40F5849A/.settings", "LATEST_DOWNLOAD=77.bird\n");
    std::optional<StoreItem> device = store.FindDeviceDirectory(0x40F5849A);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->path(), root + "/40F5849A");
    EXPECT_TRUE(device->isDirectory());
    EXPECT_EQ(device->attributes().GetString("LATEST_DOWNLOAD", nullptr), "77.bird");
}

TEST_F(UpdaterStoreTest, FindingADeviceCreatesItsMissingSettings) {
    UpdaterStore store(root);
    std::filesystem::create_directory(root + "/40F5849A");
    StoreItem device;
    // Given a device directory without .settings, FindDevice writes one that begins with
    // CREATED_TIME and also holds an UPDATED_TIME line.
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &device));
    EXPECT_EQ(device.getParent(), root);
    EXPECT_EQ(device.getName(), "40F5849A");
    EXPECT_TRUE(device.isDirectory());
    std::string settings = readWholeFile(root + "/40F5849A/.settings");
    EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u) << settings;
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos) << settings;
}

TEST_F(UpdaterStoreTest, FindDeviceLogsItsSearch) {
    UpdaterStore store(root);
    std::filesystem::create_directory(root + "/00000001");
    DebugCapture capture(kStoreMask);
    // The log names each examined entry along with the search text and ends with a not-found line
    // for the serial.
    EXPECT_FALSE(store.FindDevice(0x40F5849A, nullptr));
    std::string log = capture.text();
    EXPECT_NE(log.find("_find_item([" + root + "/00000001], 1, "), std::string::npos) << log;
    EXPECT_NE(log.find(") searching for 40F5849A\n"), std::string::npos) << log;
    std::string last = "UpdaterStore: FindDevice Not Found 40F5849A.\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
}

TEST_F(UpdaterStoreTest, DeviceIsFoundByAnyEntryContainingItsName) {
    struct Case {
        const char *entry;
        bool directory;
    } cases[] = {{"40F5849A.txt", false}, {"old-40F5849A-copy", true}};
    for (const auto &c : cases) {
        TemporaryDirectory place;
        std::string storeRoot = place.file("store");
        UpdaterStore store(storeRoot);
        std::string entry = storeRoot + "/" + c.entry;
        if (c.directory) {
            std::filesystem::create_directory(entry);
        } else {
            writeWholeFile(entry, "");
        }
        StoreItem device;
        ASSERT_TRUE(store.FindDevice(0x40F5849A, &device)) << c.entry;
        EXPECT_EQ(device.getName(), c.entry);
        EXPECT_EQ(device.isDirectory(), c.directory) << c.entry;
        // A serial that differs only in its last digit matches neither entry.
        EXPECT_FALSE(store.FindDevice(0x40F5849B, nullptr)) << c.entry;
    }
}

// A root whose own name holds the serial makes FindDevice match the root's first entry, here one
// unrelated to the device.
TEST_F(UpdaterStoreTest, RootContainingTheNameMatchesItsFirstEntry) {
    std::string storeRoot = directory.file("40F5849A");
    UpdaterStore store(storeRoot);
    std::filesystem::create_directory(storeRoot + "/unrelated");
    StoreItem device;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &device));
    EXPECT_EQ(device.getName(), "unrelated");
}

TEST_F(UpdaterStoreTest, FindItemsListsVisibleEntriesOfTheDevice) {
    UpdaterStore store(root);
    std::string device = store.AddDevice(0x40F5849A).path();
    writeWholeFile(device + "/1234.bird", "x");
    writeWholeFile(device + "/1300.bird", "x");
    writeWholeFile(device + "/.hidden", "x");
    std::filesystem::create_directory(device + "/extra");
    std::vector<StoreItem> items;
    // Entries whose names start with a dot are left out, files and subdirectories alike are
    // listed, and each has the device directory as its parent.
    ASSERT_TRUE(store.FindItems(0x40F5849A, items));
    EXPECT_EQ(namesOf(items), (std::vector<std::string>{"1234.bird", "1300.bird", "extra/"}));
    for (const StoreItem &item : items) {
        EXPECT_EQ(item.getParent(), device);
    }
    EXPECT_TRUE(std::filesystem::exists(device + "/extra/.settings"))
        << "an entry's settings are created where they can be";
}

TEST_F(UpdaterStoreTest, FindItemsOfAnUnknownDeviceAddsNothing) {
    UpdaterStore store(root);
    std::vector<StoreItem> items;
    // An unknown device is not an error: the call succeeds with an empty list.
    EXPECT_TRUE(store.FindItems(0x40F5849A, items));
    EXPECT_TRUE(items.empty());
}

TEST_F(UpdaterStoreTest, StoredBuildLoadsThroughItsDevice) {
    UpdaterStore store(root);
    StoreItem device = store.AddDevice(0x40F5849A);
    writeBirdFiles({{device.path() + "/1234.bird",
                     R"({"objects": [{"kind": "descriptor", "version": "3.1.4"}]})"}});
    StoreItem found;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &found));
    // LoadBird is called on the item that FindDevice returned, not on the one that AddDevice made.
    EXPECT_EQ(found.LoadBird("1234.bird").getVersion(), "3.1.4");
}
