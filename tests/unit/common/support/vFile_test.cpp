/*
 * Exercises the vFile wrapper inside a fixture that holds a TemporaryDirectory. fileWith writes
 * given content under a name and returns the path, and OpenFile closes its handle at scope end, so
 * tests can check the file after the handle is gone. The tests cover open modes and how they
 * exclude each other, reads by bytes and by line, seek bounds, refusal of null handles, deletion,
 * the size limit of formatted output and its use from threads. Replacement files become visible
 * only on commit, and the old content survives a close without commit, a killed writer and a write
 * cut short by FileSizeLimit.
 */
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <quillmark/vFile.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class FileTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;

    // The default name "data" means two calls without a name write to the same path.
    std::string fileWith(const std::string &content, const std::string &name = "data") {
        std::string path = directory.file(name);
        writeWholeFile(path, content);
        return path;
    }
};

// The handle may be null when the open was refused; the destructor then skips vFile_Close, which
// answers vErrParam for a null handle.
struct OpenFile {
    vFileHandle handle;
    OpenFile(const std::string &path, uint32_t mode) : handle(vFile_Open(path.c_str(), mode)) {}
    ~OpenFile() {
        if (handle != nullptr) {
            vFile_Close(&handle);
        }
    }
};

} // namespace

TEST_F(FileTest, ExistsOnlyForEntriesThatAreNotDirectories) {
    EXPECT_TRUE(vFile_Exists(fileWith("x").c_str()));
    // A directory does not count as existing, even though the path is there.
    EXPECT_FALSE(vFile_Exists(directory.path().c_str()));
    EXPECT_FALSE(vFile_Exists(directory.file("missing").c_str()));
    EXPECT_FALSE(vFile_Exists(nullptr));
}

TEST_F(FileTest, OpenRefusesWhatItCannotHonour) {
    std::string path = fileWith("x");
    EXPECT_EQ(vFile_Open(nullptr, vFileModeRead), nullptr);
    // 3 is not one of the mode values, so the open is refused before any file is touched.
    EXPECT_EQ(vFile_Open(path.c_str(), 3), nullptr);
    EXPECT_EQ(vFile_Open(directory.path().c_str(), vFileModeRead), nullptr);
    EXPECT_EQ(vFile_Open(directory.path().c_str(), vFileModeAppend), nullptr);
    errno = 0;
    EXPECT_EQ(vFile_Open(directory.file("missing").c_str(), vFileModeRead), nullptr);
    // errno is left as the system's open set it, so a caller can tell a missing file from a
    // refused mode.
    EXPECT_EQ(errno, ENOENT);
    // A failed read open must not create the file as a side effect.
    EXPECT_FALSE(vFile_Exists(directory.file("missing").c_str()));
}

TEST_F(FileTest, PathsUpTo260CharactersOpen) {
    std::string base = directory.path() + "/";
    // The padding is sized so the whole path, directory prefix included, is exactly 260
    // characters; for example a 20-character base gets 240 'a's.
    std::string longest = base + std::string(260 - base.size(), 'a');
    writeWholeFile(longest, "x");
    OpenFile fits(longest, vFileModeRead);
    EXPECT_NE(fits.handle, nullptr);
    // One more character, 261 in all, is refused even in write mode, and nothing is created under
    // that name.
    EXPECT_EQ(vFile_Open((longest + "b").c_str(), vFileModeWrite), nullptr);
    EXPECT_FALSE(vFile_Exists((longest + "b").c_str()));
}

TEST_F(FileTest, ModesGuardReadingAndWriting) {
    std::string path = fileWith("abc");
    char buffer[8];
    size_t count = 99;
    {
        OpenFile reader(path, vFileModeRead);
        ASSERT_NE(reader.handle, nullptr);
        // Both plain and formatted writes on a read handle answer vErrMode.
        EXPECT_EQ(vFile_Write(reader.handle, "x", 1, &count), vErrMode);
        EXPECT_EQ(vFile_Printf(reader.handle, "x"), vErrMode);
    }
    OpenFile writer(path, vFileModeWrite);
    ASSERT_NE(writer.handle, nullptr);
    EXPECT_EQ(vFile_Read(writer.handle, buffer, sizeof buffer, &count), vErrMode);
    EXPECT_EQ(vFile_ReadLine(writer.handle, buffer, sizeof buffer, &count), vErrMode);
}

TEST_F(FileTest, WriteModeTruncatesAndCreates) {
    std::string path = fileWith("old content");
    {
        OpenFile writer(path, vFileModeWrite);
        size_t written = 0;
        ASSERT_EQ(vFile_Write(writer.handle, "new", 3, &written), vErrNone);
        EXPECT_EQ(written, 3u);
    }
    // "old content" was cut away on open, leaving only the three new bytes.
    EXPECT_EQ(readWholeFile(path), "new");
    std::string fresh = directory.file("fresh");
    OpenFile creator(fresh, vFileModeWrite);
    EXPECT_NE(creator.handle, nullptr);
    EXPECT_TRUE(vFile_Exists(fresh.c_str()));
}

TEST_F(FileTest, AppendModeStartsAtTheEndAndReads) {
    std::string path = fileWith("abc");
    {
        OpenFile appender(path, vFileModeAppend);
        ASSERT_NE(appender.handle, nullptr);
        uint64_t position = 0;
        EXPECT_EQ(vFile_GetPosition(appender.handle, &position), vErrNone);
        // An append handle starts at the old end, byte 3 of "abc".
        EXPECT_EQ(position, 3u);
        EXPECT_EQ(vFile_Printf(appender.handle, "%d-%s", 42, "z"), vErrNone);
        // Origin 0 counts from the start of the file; after the seek the same handle reads back
        // the old bytes followed by the appended "42-z".
        ASSERT_EQ(vFile_Seek(appender.handle, 0, 0), vErrNone);
        char buffer[16] = {};
        size_t count = 0;
        EXPECT_EQ(vFile_Read(appender.handle, buffer, sizeof buffer, &count), vErrNone);
        EXPECT_EQ(std::string(buffer, count), "abc42-z");
    }
    // Append mode creates a missing file, like write mode does.
    OpenFile creator(directory.file("created"), vFileModeAppend);
    EXPECT_NE(creator.handle, nullptr);
}

// Write mode excludes any other writer, whether it opens for write or append. Append excludes a
// later write but allows another append, and readers neither block nor are blocked.
TEST_F(FileTest, WritersExcludeEachOtherButNotReaders) {
    struct Case {
        uint32_t held;
        uint32_t opened;
        bool allowed;
    } cases[] = {
        {vFileModeWrite, vFileModeWrite, false},  {vFileModeWrite, vFileModeAppend, false},
        {vFileModeWrite, vFileModeRead, true},    {vFileModeAppend, vFileModeWrite, false},
        {vFileModeAppend, vFileModeAppend, true}, {vFileModeAppend, vFileModeRead, true},
        {vFileModeRead, vFileModeWrite, true},    {vFileModeRead, vFileModeRead, true},
    };
    for (const auto &c : cases) {
        // Each case rewrites "keep" into the same path, so every pair starts from the same
        // content.
        std::string path = fileWith("keep");
        OpenFile first(path, c.held);
        ASSERT_NE(first.handle, nullptr);
        OpenFile second(path, c.opened);
        EXPECT_EQ(second.handle != nullptr, c.allowed) << c.held << " then " << c.opened;
        // Only the case that holds append and then tries write reaches here; that refused write
        // open must have left the content untouched.
        if (c.held == vFileModeAppend && !c.allowed) {
            EXPECT_EQ(readWholeFile(path), "keep") << "a refused writer must not truncate";
        }
    }
}

TEST_F(FileTest, ReadAtTheEndGivesEndOfFileOnlyWhenBytesWereAsked) {
    OpenFile reader(fileWith("ab"), vFileModeRead);
    char buffer[4];
    // 99 is a marker value; the end-of-file read below must overwrite it with 0.
    size_t count = 99;
    EXPECT_EQ(vFile_Read(reader.handle, buffer, sizeof buffer, &count), vErrNone);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(vFile_Read(reader.handle, buffer, sizeof buffer, &count), vErrEOF);
    EXPECT_EQ(count, 0u);
    // A zero-length read at the end answers vErrNone, not vErrEOF, because no byte was asked for.
    EXPECT_EQ(vFile_Read(reader.handle, buffer, 0, &count), vErrNone);
    EXPECT_EQ(vFile_Read(reader.handle, nullptr, 1, &count), vErrParam);
}

TEST_F(FileTest, ReadLineSplitsAtLineFeeds) {
    OpenFile reader(fileWith("ab\ncd"), vFileModeRead);
    char buffer[16];
    size_t length = 99;
    EXPECT_EQ(vFile_ReadLine(reader.handle, buffer, sizeof buffer, &length), vErrNone);
    // The returned line keeps its line feed and is NUL-terminated, so STREQ can compare it.
    EXPECT_STREQ(buffer, "ab\n");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(vFile_ReadLine(reader.handle, buffer, sizeof buffer, &length), vErrNone);
    EXPECT_STREQ(buffer, "cd");
    EXPECT_EQ(length, 2u);
    // After the last line, which had no line feed, the next call gives vErrEOF, an empty string
    // and length 0.
    EXPECT_EQ(vFile_ReadLine(reader.handle, buffer, sizeof buffer, &length), vErrEOF);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(length, 0u);
}

TEST_F(FileTest, ReadLineKeepsCarriageReturnsAndEmptyLines) {
    OpenFile reader(fileWith("a\r\n\nb"), vFileModeRead);
    char buffer[16];
    size_t length = 0;
    std::vector<std::string> lines;
    while (vFile_ReadLine(reader.handle, buffer, sizeof buffer, &length) == vErrNone) {
        lines.emplace_back(buffer, length);
    }
    // "\r" stays part of the first line, and the empty line comes back as just "\n".
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r\n", "\n", "b"}));
}

// An 8-byte buffer holds 7 characters plus the NUL. The 20 x's and their line feed come back as 7
// and 7, both marked vErrOverrun because the line goes on. The last 6 x's with the line feed make
// 7, which is vErrNone because the line ends there. "next" then comes back as 4.
TEST_F(FileTest, LongLinesComeInPiecesWithOverrun) {
    OpenFile reader(fileWith(std::string(20, 'x') + "\nnext"), vFileModeRead);
    char buffer[8];
    size_t length = 0;
    std::vector<std::pair<vErr, size_t>> pieces;
    vErr result;
    while ((result = vFile_ReadLine(reader.handle, buffer, sizeof buffer, &length)) != vErrEOF) {
        pieces.emplace_back(result, length);
    }
    std::vector<std::pair<vErr, size_t>> expected = {
        {vErrOverrun, 7}, {vErrOverrun, 7}, {vErrNone, 7}, {vErrNone, 4}};
    EXPECT_EQ(pieces, expected);
}

TEST_F(FileTest, ReadLineWithALineFeedInTheLastPlaceIsComplete) {
    OpenFile reader(fileWith("abcdef\nx"), vFileModeRead);
    char buffer[8];
    size_t length = 0;
    EXPECT_EQ(vFile_ReadLine(reader.handle, buffer, sizeof buffer, &length), vErrNone);
    // "abcdef\n" is 7 characters, so the line feed takes the last free place before the NUL and
    // the line counts as complete.
    EXPECT_EQ(length, 7u);
    // A 1-byte buffer has room only for the NUL, so no character can be returned and the call is
    // refused.
    EXPECT_EQ(vFile_ReadLine(reader.handle, buffer, 1, &length), vErrParam);
}

// Origins 0, 1 and 2 count from the start, the current position and the end. The end itself,
// position 10, is allowed. A refused seek leaves the position where it was: from 9, adding 2 would
// give 11, so the position stays at 9. From 0, INT64_MIN and INT64_MAX are both refused, leaving
// the position at 0.
TEST_F(FileTest, SeekStaysInsideTheFile) {
    OpenFile reader(fileWith("0123456789"), vFileModeRead);
    struct Case {
        int64_t offset;
        int32_t origin;
        vErr result;
        uint64_t position; // where the file stands afterwards
    } cases[] = {
        {10, 0, vErrNone, 10}, {11, 0, vErrRange, 10},       {-1, 0, vErrRange, 10},
        {-3, 1, vErrNone, 7},  {2, 1, vErrNone, 9},          {2, 1, vErrRange, 9},
        {-10, 2, vErrNone, 0}, {-11, 2, vErrRange, 0},       {1, 2, vErrRange, 0},
        {0, 3, vErrParam, 0},  {INT64_MIN, 1, vErrRange, 0}, {INT64_MAX, 1, vErrRange, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vFile_Seek(reader.handle, c.offset, c.origin), c.result)
            << c.offset << " from " << c.origin;
        uint64_t position = 99;
        EXPECT_EQ(vFile_GetPosition(reader.handle, &position), vErrNone);
        EXPECT_EQ(position, c.position) << c.offset << " from " << c.origin;
    }
}

// A null handle is refused with vErrParam everywhere, except SetUnbuffered, which answers
// vErrMode.
TEST_F(FileTest, BadHandlesAreRefused) {
    vFileHandle none = nullptr;
    char buffer[4];
    uint64_t size = 7;
    EXPECT_EQ(vFile_Close(&none), vErrParam);
    EXPECT_EQ(vFile_Close(nullptr), vErrParam);
    EXPECT_EQ(vFile_Read(none, buffer, 1, nullptr), vErrParam);
    EXPECT_EQ(vFile_Write(none, "x", 1, nullptr), vErrParam);
    EXPECT_EQ(vFile_Printf(none, "x"), vErrParam);
    EXPECT_EQ(vFile_ReadLine(none, buffer, sizeof buffer, nullptr), vErrParam);
    EXPECT_EQ(vFile_Seek(none, 0, 0), vErrParam);
    EXPECT_EQ(vFile_GetSize(none, &size), vErrParam);
    // GetSize zeroes its output even when it fails, overwriting the preset 7.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vFile_GetPosition(none, &size), vErrParam);
    EXPECT_EQ(vFile_CommitReplacement(&none), vErrParam);
    EXPECT_EQ(vFile_SetUnbuffered(none), vErrMode);
}

TEST_F(FileTest, CloseNullsTheHandle) {
    vFileHandle file = vFile_Open(fileWith("abc").c_str(), vFileModeRead);
    ASSERT_NE(file, nullptr);
    uint64_t size = 0;
    EXPECT_EQ(vFile_GetSize(file, &size), vErrNone);
    EXPECT_EQ(size, 3u);
    // A read handle also gets vErrMode from SetUnbuffered.
    EXPECT_EQ(vFile_SetUnbuffered(file), vErrMode);
    // Close takes the handle's address and nulls it, so a second close is refused with vErrParam
    // rather than acting on the freed handle.
    EXPECT_EQ(vFile_Close(&file), vErrNone);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(vFile_Close(&file), vErrParam);
}

TEST_F(FileTest, DeleteMapsTheSystemsAnswer) {
    std::string path = fileWith("x");
    EXPECT_EQ(vFile_Delete(path.c_str()), vErrNone);
    EXPECT_FALSE(vFile_Exists(path.c_str()));
    // Each system failure gets its own code: a missing file gives vErrNotFound, a directory gives
    // vErrIO.
    EXPECT_EQ(vFile_Delete(path.c_str()), vErrNotFound);
    EXPECT_EQ(vFile_Delete(directory.path().c_str()), vErrIO);
    EXPECT_EQ(vFile_Delete(nullptr), vErrParam);
}

TEST_F(FileTest, PrintfRefusesOutputBeyondItsLimit) {
    std::string path = directory.file("formatted");
    {
        OpenFile writer(path, vFileModeWrite);
        EXPECT_EQ(vFile_Printf(writer.handle, "%s", std::string(65535, 'a').c_str()), vErrNone);
        // One more character than the 65535 that fit is refused whole: the file afterwards holds
        // only the a's.
        EXPECT_EQ(vFile_Printf(writer.handle, "%s", std::string(65536, 'b').c_str()), vErrIO);
    }
    EXPECT_EQ(readWholeFile(path), std::string(65535, 'a'));
}

TEST_F(FileTest, PrintfFromManyThreadsKeepsEachTextWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    // Each thread formats into its own file through its own handle; the word's length and letter
    // differ per thread, so text from another thread would be easy to spot.
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            OpenFile writer(directory.file("thread" + std::to_string(t)), vFileModeWrite);
            std::string word(100 + t, static_cast<char>('a' + t));
            for (int line = 0; line < kLines; ++line) {
                vFile_Printf(writer.handle, "%d:%s\n", t, word.c_str());
            }
        });
    }
    for (auto &writer : writers) {
        writer.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        std::string line = std::to_string(t) + ":" + std::string(100 + t, 'a' + t) + "\n";
        std::string expected;
        for (int i = 0; i < kLines; ++i) {
            expected += line;
        }
        // Every file must be exactly its 200 lines, none lost, doubled or broken.
        EXPECT_EQ(readWholeFile(directory.file("thread" + std::to_string(t))), expected);
    }
}

TEST_F(FileTest, ReplacementAppearsOnlyOnCommit) {
    std::string path = fileWith("old", "target");
    vFileHandle replacement = vFile_OpenReplacement(path.c_str());
    ASSERT_NE(replacement, nullptr);
    ASSERT_EQ(vFile_Printf(replacement, "new %d", 1), vErrNone);
    // Written data stays away from the target until commit.
    EXPECT_EQ(readWholeFile(path), "old");
    // The replacement takes no name until it is complete (where the file system has unnamed
    // files; elsewhere it waits under a hidden name beside the target).
    std::vector<std::string> names = directoryNames(directory.path());
    // With two names, the first must be the hidden one, a dot followed by the target's name and
    // another dot.
    if (names.size() == 2u) {
        EXPECT_EQ(names[0].rfind(".target.", 0), 0u) << names[0];
    } else {
        EXPECT_EQ(names, std::vector<std::string>{"target"});
    }
    char buffer[4];
    // The replacement is write-only, so reading it answers vErrMode.
    EXPECT_EQ(vFile_Read(replacement, buffer, sizeof buffer, nullptr), vErrMode);
    EXPECT_EQ(vFile_CommitReplacement(&replacement), vErrNone);
    // Commit consumes the handle and nulls it, like Close.
    EXPECT_EQ(replacement, nullptr);
    EXPECT_EQ(readWholeFile(path), "new 1");
    EXPECT_EQ(directoryNames(directory.path()), std::vector<std::string>{"target"});
}

TEST_F(FileTest, ClosedReplacementLeavesNoTrace) {
    std::string path = fileWith("old", "target");
    vFileHandle replacement = vFile_OpenReplacement(path.c_str());
    ASSERT_NE(replacement, nullptr);
    ASSERT_EQ(vFile_Write(replacement, "partial", 7, nullptr), vErrNone);
    // Closing without commit drops the partial text: the target keeps "old" and no other name
    // remains.
    EXPECT_EQ(vFile_Close(&replacement), vErrNone);
    EXPECT_EQ(readWholeFile(path), "old");
    EXPECT_EQ(directoryNames(directory.path()), std::vector<std::string>{"target"});
}

TEST_F(FileTest, WriterKilledHalfWayLeavesNothingBehind) {
    // The probe opens an unnamed file directly; where the file system refuses, the test is
    // skipped.
    int probe = open(directory.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) {
        GTEST_SKIP() << "this file system has no unnamed files";
    }
    close(probe);
    std::string path = fileWith("old", "target");
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The child writes part of a replacement and kills itself, so no close or cleanup code runs in
    // it.
    if (writer == 0) {
        vFileHandle replacement = vFile_OpenReplacement(path.c_str());
        vFile_Write(replacement, "partial", 7, nullptr);
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    // Checks the child died by a signal, not by an exit that could have run cleanup.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readWholeFile(path), "old");
    EXPECT_EQ(directoryNames(directory.path()), std::vector<std::string>{"target"});
}

TEST_F(FileTest, ReplacementCreatesAMissingFileWithUsualPermissions) {
    std::string plain = directory.file("plain");
    writeWholeFile(plain, "");
    std::string path = directory.file("created");
    vFileHandle replacement = vFile_OpenReplacement(path.c_str());
    ASSERT_NE(replacement, nullptr);
    ASSERT_EQ(vFile_CommitReplacement(&replacement), vErrNone);
    struct stat created {};
    struct stat usual {};
    ASSERT_EQ(stat(path.c_str(), &created), 0);
    ASSERT_EQ(stat(plain.c_str(), &usual), 0);
    // st_mode, permission bits included, must match a file made the ordinary way in the same
    // directory.
    EXPECT_EQ(created.st_mode, usual.st_mode);
}

TEST_F(FileTest, ReplacementNeedsAnExistingDirectory) {
    errno = 0;
    // A replacement in a missing directory fails, and errno tells why.
    EXPECT_EQ(vFile_OpenReplacement(directory.file("no/such").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vFile_OpenReplacement(nullptr), nullptr);
}

TEST_F(FileTest, DiskFullHalfWayKeepsTheOldFile) {
    std::string path = fileWith("old content", "target");
    std::string big(4096, 'n');
    {
        // While the limit is in scope, writing 4096 bytes stops at 1000, which the write reports
        // both through vErrWrite and through the written count.
        FileSizeLimit limit(1000);
        vFileHandle replacement = vFile_OpenReplacement(path.c_str());
        ASSERT_NE(replacement, nullptr);
        size_t written = 0;
        EXPECT_EQ(vFile_Write(replacement, big.data(), big.size(), &written), vErrWrite);
        EXPECT_EQ(written, 1000u);
        EXPECT_EQ(vFile_Close(&replacement), vErrNone);
    }
    EXPECT_EQ(readWholeFile(path), "old content");
    // After the failed write and the close, the old content and the single name are all that
    // remain.
    EXPECT_EQ(directoryNames(directory.path()), std::vector<std::string>{"target"});
}
