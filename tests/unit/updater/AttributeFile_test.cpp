/*
 * Tests AttributeFile, the key=value settings file. They check how lines are read and that reading
 * a missing file creates it with CREATED_TIME and UPDATED_TIME. They check that saves write keys
 * in byte order and add a new UPDATED_TIME only when something changed, and that Amend merges this
 * run's entries with what another run saved meanwhile. Each test gets a fresh temporary directory,
 * and DebugCapture collects the log text of mask 0x4 so that messages are compared exactly.
 */
#include "AttributeFile.h"

#include "support/DebugCapture.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cctype>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// The debug channel AttributeFile logs on; each capture listens to this channel only.
constexpr unsigned kAttributesMask = 0x4;

using Entries = std::map<std::string, std::string>;

// The form "Www Mmm dd hh:mm:ss yyyy": A an upper-case letter, a a lower-case one, 9 a digit.
bool isTimeText(const std::string &text) {
    // Example: "Wed Jan 02 02:03:55 1980" fits, while a day without its leading zero makes the
    // text one character short and fails the size check.
    const std::string form = "Aaa Aaa 99 99:99:99 9999";
    if (text.size() != form.size()) {
        return false;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Characters of the form other than A, a and 9 (the spaces and colons) must appear exactly
        // as they are.
        bool fits = form[i] == 'A'   ? std::isupper(c)
                    : form[i] == 'a' ? std::islower(c)
                    : form[i] == '9' ? std::isdigit(c)
                                     : text[i] == form[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

class AttributeFileTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
    // Members start in declaration order, so directory exists before this path is taken from it;
    // the file itself exists only once a test writes it or a Read creates it.
    std::string settings = directory.file(".settings");

    // Writes content to the settings file, reads it into a fresh object and returns what was
    // parsed.
    Entries readFrom(const std::string &content) {
        writeWholeFile(settings, content);
        AttributeFile attributes;
        attributes.Read(settings);
        return attributes.getEntries();
    }
};

} // namespace

TEST(TimeText, HasTheFixedWidthForm) {
    std::string now = currentTimeText();
    EXPECT_TRUE(isTimeText(now)) << now;
}

// Reading a missing file logs errno 2 and writes a new file holding both times. isChanged is false
// afterwards, since the file on disk already matches the entries.
TEST_F(AttributeFileTest, MissingFileIsCreatedWithItsTimes) {
    AttributeFile attributes;
    {
        DebugCapture capture(kAttributesMask);
        attributes.Read(settings);
        EXPECT_EQ(capture.text(),
                  "Attibutes: Error - cannot open attributes file: '" + settings + "' (2)\n");
    }
    EXPECT_EQ(attributes.getPath(), settings);
    EXPECT_FALSE(attributes.isChanged());
    std::string created = attributes.GetString("CREATED_TIME", nullptr);
    std::string updated = attributes.GetString("UPDATED_TIME", nullptr);
    EXPECT_TRUE(isTimeText(created)) << created;
    EXPECT_TRUE(isTimeText(updated)) << updated;
    EXPECT_EQ(readWholeFile(settings),
              "CREATED_TIME=" + created + "\nUPDATED_TIME=" + updated + "\n");
}

// Note the difference between "a=" at the very end, which is dropped, and "a=\n", which keeps a
// with an empty value. A zero byte cuts the line just as a line feed would.
TEST_F(AttributeFileTest, LineRules) {
    struct Case {
        const char *what;
        std::string content;
        Entries entries;
    } cases[] = {
        {"white space around key and value",
         "  LATEST_DOWNLOAD =  1234.bird  \n",
         {{"LATEST_DOWNLOAD", "1234.bird"}}},
        {"comment", "#LATEST=1\nA=1\n", {{"A", "1"}}},
        {"two characters at the end", "b=2\na=", {{"b", "2"}}},
        {"three characters with line feed", "a=\n", {{"a", ""}}},
        {"last line without line feed", "b=2\nab=3", {{"ab", "3"}, {"b", "2"}}},
        {"carriage return", "k=v\r\n", {{"k", "v"}}},
        {"tabs", "\tk\t=\tv w\t\n", {{"k", "v w"}}},
        {"key ends at the first equals", "k=v=w\n", {{"k", "v=w"}}},
        {"later line wins", "k=1\nk=2\n", {{"k", "2"}}},
        {"no equals sign", "nothing here\nk=1\n", {{"k", "1"}}},
        {"empty key", "  =value\nk=1\n", {{"k", "1"}}},
        {"blank lines", "\n\n  \nk=1\n", {{"k", "1"}}},
        {"empty file", "", {}},
        // Neither could be written back as it was read.
        {"indented comment", "  # LATEST=1\nA=1\n", {{"A", "1"}}},
        {"zero byte ends the line", std::string("k=v\0w\n", 6), {{"k", "v"}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(readFrom(c.content), c.entries) << c.what;
    }
}

// The 5000-character value is kept whole, and c after it still parses. Saving writes the keys in
// byte order, so a, b and c stay next to each other and the original text appears unbroken in the
// saved file.
TEST_F(AttributeFileTest, ALineLongerThanTheBufferIsKeptWholeAndSoIsWhatFollows) {
    const std::string longValue(5000, 'x');
    const std::string content = "a=1\nb=" + longValue + "\nc=3\n";
    EXPECT_EQ(readFrom(content), (Entries{{"a", "1"}, {"b", longValue}, {"c", "3"}}));
    writeWholeFile(settings, content);
    AttributeFile attributes;
    attributes.Read(settings.c_str());
    attributes.Set("d", "4");
    ASSERT_EQ(attributes.Write(nullptr), vErrNone);
    const std::string saved = readWholeFile(settings);
    EXPECT_NE(saved.find(content), std::string::npos);
    EXPECT_NE(saved.find("d=4\n"), std::string::npos);
}

TEST_F(AttributeFileTest, ReadingAnExistingFileDoesNotRewriteIt) {
    std::string content = "# kept as it is\nB=2\nA=1\n";
    // Only the read is exercised; the returned entries are not needed.
    readFrom(content);
    EXPECT_EQ(readWholeFile(settings), content);
}

// "1234.bird" gives 1234 from its leading digits, an empty value gives the default 7, and a
// missing key is added with an empty value, not with its default. isChanged stays false, yet Write
// saves the added key, with no UPDATED_TIME since nothing counted as changed.
TEST_F(AttributeFileTest, GetIntParsesAndCreatesMissingKeys) {
    writeWholeFile(settings, "LATEST_DOWNLOAD = 1234.bird\nEMPTY=\n");
    AttributeFile attributes;
    attributes.Read(settings);
    EXPECT_EQ(attributes.GetInt("LATEST_DOWNLOAD", 7), 1234);
    EXPECT_EQ(attributes.GetInt("EMPTY", 7), 7);
    EXPECT_EQ(attributes.GetInt("LATEST_TRANSFER", 0), 0);
    EXPECT_FALSE(attributes.isChanged());
    EXPECT_EQ(attributes.Write(nullptr), vErrNone);
    EXPECT_EQ(readWholeFile(settings), "EMPTY=\nLATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=\n");
}

// Asking for a missing key returns the fallback, or an empty string for nullptr, and adds no
// entry.
TEST_F(AttributeFileTest, GetStringCreatesNothing) {
    AttributeFile attributes;
    EXPECT_EQ(attributes.GetString("missing", "fallback"), "fallback");
    EXPECT_EQ(attributes.GetString("missing", nullptr), "");
    EXPECT_TRUE(attributes.getEntries().empty());
}

// Set returns true in both cases, but only a real change of value marks the file changed.
TEST_F(AttributeFileTest, SetMarksChangesOnly) {
    AttributeFile attributes;
    EXPECT_TRUE(attributes.Set("KEY", ""));
    EXPECT_FALSE(attributes.isChanged()) << "a missing entry counts as empty";
    EXPECT_TRUE(attributes.Set("KEY", "1"));
    EXPECT_TRUE(attributes.isChanged());
}

TEST_F(AttributeFileTest, SavedKeysAreSortedAndTheUpdateTimeRecorded) {
    AttributeFile attributes;
    attributes.Read(settings);
    std::string created = attributes.GetString("CREATED_TIME", nullptr);
    attributes.Set("LATEST_DOWNLOAD", "1234.bird");
    attributes.Set("LAST_DOWNLOAD_DATE", "Wed Jan 02 02:03:55 1980");
    // UPDATED_TIME is set by Write, so it is read back only after the save.
    ASSERT_EQ(attributes.Write(nullptr), vErrNone);
    EXPECT_FALSE(attributes.isChanged());
    std::string updated = attributes.GetString("UPDATED_TIME", nullptr);
    EXPECT_EQ(readWholeFile(settings), "CREATED_TIME=" + created +
                                           "\nLAST_DOWNLOAD_DATE=Wed Jan 02 02:03:55 1980"
                                           "\nLATEST_DOWNLOAD=1234.bird\nUPDATED_TIME=" +
                                           updated + "\n");
}

TEST_F(AttributeFileTest, UnchangedSaveKeepsTheUpdateTime) {
    writeWholeFile(settings, "UPDATED_TIME=then\n");
    AttributeFile attributes;
    attributes.Read(settings);
    // Setting a key to the value it already holds is no change, so the file is written back
    // exactly as it was read, with the old UPDATED_TIME.
    attributes.Set("UPDATED_TIME", "then");
    ASSERT_EQ(attributes.Write(nullptr), vErrNone);
    EXPECT_EQ(readWholeFile(settings), "UPDATED_TIME=then\n");
}

TEST_F(AttributeFileTest, WithoutAnyPathTheWorkingDirectoryIsUsed) {
    std::string previous = std::filesystem::current_path();
    // Without a path from Read or Write, Write falls back to ".settings" in the working directory.
    // The test moves into the temporary directory and moves back before the checks that follow.
    ASSERT_EQ(chdir(directory.path().c_str()), 0);
    AttributeFile attributes;
    attributes.Set("K", "V");
    {
        DebugCapture capture(kAttributesMask);
        EXPECT_EQ(attributes.Write(nullptr), vErrNone);
        EXPECT_EQ(capture.text(),
                  "Attibutes: no filename given for attributes, using default:[.settings]\n");
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_EQ(attributes.getPath(), ".settings");
    std::string content = readWholeFile(settings);
    // K=V comes first because 'K' sorts before 'U'.
    EXPECT_EQ(content.rfind("K=V\nUPDATED_TIME=", 0), 0u) << content;
}

TEST_F(AttributeFileTest, AGivenPathReplacesTheRememberedOne) {
    AttributeFile attributes;
    attributes.Read(settings);
    std::string other = directory.file("other");
    // An explicit path both receives the save and becomes the remembered path.
    ASSERT_EQ(attributes.Write(other.c_str()), vErrNone);
    EXPECT_EQ(attributes.getPath(), other);
}

TEST_F(AttributeFileTest, UnwritablePlaceIsOnlyLogged) {
    std::string missing = directory.file("no/such/.settings");
    AttributeFile attributes;
    attributes.Set("K", "V");
    DebugCapture capture(kAttributesMask);
    // The missing parent directory makes the open fail with errno 2. Entries and the changed flag
    // are kept, so a later save can still write them.
    EXPECT_NE(attributes.Write(missing.c_str()), vErrNone);
    EXPECT_EQ(capture.text(), "Attibutes: Error - cannot open attributes file for writting: '" +
                                  missing + "' (2)\n");
    EXPECT_EQ(attributes.GetString("K", nullptr), "V");
    EXPECT_TRUE(attributes.isChanged());
}

TEST_F(AttributeFileTest, FailedSaveKeepsTheWholeHistory) {
    std::string history;
    for (int i = 0; i < 20; ++i) {
        // Each line is 46 or 47 bytes, 930 bytes in all, well above the 256-byte limit below, so
        // the save cannot complete.
        history += "KEY" + std::to_string(i) + "=" + std::string(40, 'h') + "\n";
    }
    writeWholeFile(settings, history);
    AttributeFile attributes;
    attributes.Read(settings);
    attributes.Set("LATEST_TRANSFER", "1234.bird");
    {
        FileSizeLimit limit(256);
        EXPECT_NE(attributes.Write(nullptr), vErrNone);
    }
    // The failed save must leave the old file whole and no extra file in the directory; once the
    // limit is lifted, the same object saves successfully.
    EXPECT_EQ(readWholeFile(settings), history);
    EXPECT_EQ(directoryNames(directory.path()), std::vector<std::string>{".settings"});
    EXPECT_TRUE(attributes.isChanged());
    EXPECT_EQ(attributes.Write(nullptr), vErrNone) << "a later save still succeeds";
    EXPECT_NE(readWholeFile(settings).find("LATEST_TRANSFER=1234.bird\n"), std::string::npos);
}

TEST_F(AttributeFileTest, AmendKeepsWhatAnotherRunSavedSinceThisOneRead) {
    writeWholeFile(settings, "CREATED_TIME=then\nLATEST_DOWNLOAD=1000.bird\n");
    AttributeFile transfer;
    transfer.Read(settings);
    AttributeFile download;
    download.Read(settings);
    // download saves after transfer has read, so transfer's Amend must keep the LATEST_DOWNLOAD
    // that download wrote and not its own older copy.
    ASSERT_EQ(download.Amend({{"LATEST_DOWNLOAD", "1001.bird"}}), vErrNone);
    ASSERT_EQ(transfer.Amend({{"LATEST_TRANSFER", "1000.bird"}}), vErrNone);
    AttributeFile saved;
    saved.Read(settings);
    EXPECT_EQ(saved.GetString("CREATED_TIME", nullptr), "then");
    EXPECT_EQ(saved.GetString("LATEST_DOWNLOAD", nullptr), "1001.bird");
    EXPECT_EQ(saved.GetString("LATEST_TRANSFER", nullptr), "1000.bird");
    EXPECT_EQ(transfer.getEntries(), saved.getEntries());
    EXPECT_FALSE(transfer.isChanged());
}

TEST_F(AttributeFileTest, AmendOfAMissingFileCreatesIt) {
    AttributeFile attributes;
    attributes.Read(settings);
    // The file disappears after the read; Amend writes it again, starting with CREATED_TIME as the
    // first key in byte order.
    std::filesystem::remove(settings);
    ASSERT_EQ(attributes.Amend({{"LATEST_TRANSFER", "1000.bird"}}), vErrNone);
    std::string content = readWholeFile(settings);
    EXPECT_EQ(content.rfind("CREATED_TIME=", 0), 0u) << content;
    EXPECT_NE(content.find("\nLATEST_TRANSFER=1000.bird\n"), std::string::npos) << content;
}

TEST_F(AttributeFileTest, AnAdoptedFileIsMadeByTheFirstAmendWithItsCreationTime) {
    AttributeFile attributes;
    // Adopt only names the file: nothing is read or created until the first Amend, which then
    // writes CREATED_TIME, UPDATED_TIME and the amended key, three entries in all.
    attributes.Adopt(settings);
    EXPECT_FALSE(std::filesystem::exists(settings));
    EXPECT_EQ(attributes.getPath(), settings);
    EXPECT_TRUE(attributes.getEntries().empty());
    ASSERT_EQ(attributes.Amend({{"LATEST_DOWNLOAD", "1001.bird"}}), vErrNone);
    AttributeFile saved;
    saved.Read(settings);
    EXPECT_TRUE(isTimeText(saved.GetString("CREATED_TIME", nullptr)));
    EXPECT_TRUE(isTimeText(saved.GetString("UPDATED_TIME", nullptr)));
    EXPECT_EQ(saved.GetString("LATEST_DOWNLOAD", nullptr), "1001.bird");
    EXPECT_EQ(saved.getEntries().size(), 3u);
    EXPECT_EQ(attributes.getEntries(), saved.getEntries());
}

TEST_F(AttributeFileTest, AnAdoptedFileThatAnotherRunMadeMeanwhileIsAmended) {
    AttributeFile attributes;
    attributes.Adopt(settings);
    // Another run creates the file between Adopt and Amend; Amend keeps that file's CREATED_TIME
    // "then" and its LATEST_TRANSFER instead of starting a new file.
    writeWholeFile(settings, "CREATED_TIME=then\nLATEST_TRANSFER=1000.bird\n");
    ASSERT_EQ(attributes.Amend({{"LATEST_DOWNLOAD", "1001.bird"}}), vErrNone);
    std::string content = readWholeFile(settings);
    EXPECT_EQ(content.rfind("CREATED_TIME=then\nLATEST_DOWNLOAD=1001.bird\n"
                            "LATEST_TRANSFER=1000.bird\nUPDATED_TIME=",
                            0),
              0u)
        << content;
}

TEST_F(AttributeFileTest, AmendNeedsAKnownFile) {
    std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(directory.path().c_str()), 0);
    AttributeFile attributes;
    // Unlike Write, Amend does not fall back to ".settings" when no path is known: it returns
    // vErrNotFound and creates nothing.
    EXPECT_EQ(attributes.Amend({{"K", "V"}}), vErrNotFound);
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_TRUE(directoryNames(directory.path()).empty());
}

TEST_F(AttributeFileTest, ExistingFileThatCannotBeOpenedIsNotOverwritten) {
    // Longer paths than vFile_Open accepts exist on this system: the file is there but cannot
    // be opened, so reading must leave it as it is.
    std::string deep = directory.path();
    // Each step adds 51 characters, until the path is longer than 300 characters.
    while (deep.size() < 300) {
        deep += "/" + std::string(50, 'd');
        std::filesystem::create_directory(deep);
    }
    std::string path = deep + "/.settings";
    writeWholeFile(path, "HISTORY=kept\n");
    AttributeFile attributes;
    attributes.Read(path);
    EXPECT_EQ(readWholeFile(path), "HISTORY=kept\n");
    // Amend must fail too, rather than replace a file it could not read.
    EXPECT_NE(attributes.Amend({{"LATEST_TRANSFER", "1000.bird"}}), vErrNone);
    EXPECT_EQ(readWholeFile(path), "HISTORY=kept\n");
}
