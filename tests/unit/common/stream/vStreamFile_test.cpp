/*
 * Exercises the file-backed streams through the public vStream calls. Each test gets a fresh
 * temporary directory, writes its input files there with file(), opens a stream on them and checks
 * what comes back. Output files are read with contentOf() only after vStream_Destroy, which is
 * when the tests expect the written bytes to be in the file. TearDown destroys a stream a test
 * left open before removing the directory, so a test may stop on an assertion.
 */
#include <quillmark/vStream.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

class FileStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and the
        // final name is read back from it.
        char pattern[] = "/tmp/qm-filestream-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        if (stream != nullptr) {
            vStream_Destroy(&stream);
        }
        // Runs after the stream is destroyed, so no open file is left inside the directory being
        // removed.
        std::system(("rm -rf " + directory).c_str());
    }
    std::string file(const std::string &name, const std::string &content) {
        std::string path = directory + "/" + name;
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string contentOf(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string directory;
    vStream *stream = nullptr;
};

TEST_F(FileStreamTest, AReadPastTheEndCopiesTheBytesLeft) {
    ASSERT_EQ(vStream_CreateFileInput(file("in", "12345678").c_str(), &stream), vErrNone);
    uint8_t buffer[5] = {};
    ASSERT_EQ(vStream_Read(stream, buffer, 5), vErrNone);
    uint8_t rest[5] = {};
    // Asking for 5 bytes when only 3 remain (8 = 5 + 3) still copies those 3 into rest and reports
    // vErrEOF.
    EXPECT_EQ(vStream_Read(stream, rest, 5), vErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 3), "678");
    // A file stream at its end still answers as readable without waiting.
    EXPECT_EQ(vStream_WaitReadable(stream, 1000), vErrNone);
}

TEST_F(FileStreamTest, CStringsAreReadUpToEachZeroAndTheEnd) {
    // The explicit length 5 keeps the embedded zero byte, where a plain literal would stop at it.
    ASSERT_EQ(vStream_CreateFileInput(file("in", std::string("ab\0cd", 5)).c_str(), &stream),
              vErrNone);
    char text[16] = {};
    ASSERT_EQ(vStream_ReadCString(stream, text, sizeof text), vErrNone);
    EXPECT_STREQ(text, "ab");
    ASSERT_EQ(vStream_ReadCString(stream, text, sizeof text), vErrNone);
    EXPECT_STREQ(text, "cd");
    // The two strings used up all 5 bytes, so a third call finds nothing left.
    EXPECT_EQ(vStream_ReadCString(stream, text, sizeof text), vErrEOF);
}

TEST_F(FileStreamTest, FlushCopiesAWholeFile) {
    std::string content;
    // Values 0 to 250 repeat over 600 bytes, so a byte lost or moved anywhere in the copy changes
    // the comparison.
    for (int i = 0; i < 600; ++i) {
        content.push_back(static_cast<char>(i % 251));
    }
    vStream *in = nullptr;
    ASSERT_EQ(vStream_CreateFileInput(file("source", content).c_str(), &in), vErrNone);
    std::string target = directory + "/target";
    ASSERT_EQ(vStream_CreateFileOutput(target.c_str(), &stream), vErrNone);
    EXPECT_EQ(vStream_Flush(in, stream), vErrNone);
    vStream_Destroy(&in);
    // Destroy's result is checked because the target is compared only after it.
    ASSERT_EQ(vStream_Destroy(&stream), vErrNone);
    EXPECT_EQ(contentOf(target), content);
}

TEST_F(FileStreamTest, OutputTruncatesAndTakesRecordsAndWrites) {
    std::string target = file("out", "old content that must go");
    ASSERT_EQ(vStream_CreateFileOutput(target.c_str(), &stream), vErrNone);
    ASSERT_EQ(vStream_WriteCStringRecord(stream, "line", "\n"), vErrNone);
    ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t *>("xy"), 2), vErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrMode) << "an output stream cannot be read";
    ASSERT_EQ(vStream_Destroy(&stream), vErrNone);
    // The 8 expected bytes show the old content was truncated and the record was written as the
    // text, the separator and a terminating zero, followed by the raw write.
    EXPECT_EQ(contentOf(target), std::string("line\n\0xy", 8));
}

TEST_F(FileStreamTest, CreationFailuresAreResourceErrors) {
    struct Case {
        const char *what;
        std::string path;
        bool output;
    };
    const Case cases[] = {
        {"missing input", directory + "/missing", false},
        {"output in a missing directory", directory + "/no/such/out", true},
        {"path too long", directory + "/" + std::string(300, 'p'), true},
    };
    for (const Case &c : cases) {
        // A non-null sentinel, so the check below shows that a failed creation clears the out
        // pointer.
        vStream *out = reinterpret_cast<vStream *>(this);
        vErr result = c.output ? vStream_CreateFileOutput(c.path.c_str(), &out)
                               : vStream_CreateFileInput(c.path.c_str(), &out);
        EXPECT_EQ(result, vErrResource) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // A null path or a null out pointer is also reported as vErrResource rather than as a
    // parameter error.
    EXPECT_EQ(vStream_CreateFileInput(nullptr, &stream), vErrResource);
    EXPECT_EQ(vStream_CreateFileOutput(nullptr, &stream), vErrResource);
    EXPECT_EQ(vStream_CreateFileInput("x", nullptr), vErrResource);
}

} // namespace
