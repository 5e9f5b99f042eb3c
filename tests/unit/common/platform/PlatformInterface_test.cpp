// The operating-system window behaves the same on every backend: this file builds into the Linux
// unit tests and into the Windows test program that runs under Wine, so it uses nothing but the
// platform interface, the standard library and ZeroMQ (its peer for TCP).

#include "platform/platform.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// std::filesystem hands out UTF-8 only as char8_t, so the bytes are copied into a plain string for
// the platform calls, which take UTF-8 char strings.
std::string utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Built from a u8string, the bytes are read as UTF-8 on every system; a plain std::string would be
// taken in the native narrow encoding on Windows.
fs::path fromUtf8(const std::string &text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A fresh folder whose name has characters beyond ASCII, so every path below it takes the
// wide-character route on Windows.
class PlatformFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // A random suffix keeps runs that share the temporary folder, and any folders left behind,
        // apart.
        std::random_device random;
        folder_ = fs::temp_directory_path() / fromUtf8("quillmark-gr\xC3\xBC\xC3\x9F"
                                                       "e-" +
                                                       std::to_string(random()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // Names are joined below the folder and come back as UTF-8 text for the platform calls.
    std::string path(const std::string &name) const { return utf8(folder_ / fromUtf8(name)); }

    // Both helpers use the standard library, so checks on file content do not rest on the platform
    // functions under test; binary mode keeps Windows from translating line ends.
    static std::string readAll(const std::string &path) {
        std::ifstream in(fromUtf8(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeAll(const std::string &path, const std::string &content) {
        // The temporary stream is flushed and closed at the end of the statement, before any
        // platform call opens the file.
        std::ofstream(fromUtf8(path), std::ios::binary) << content;
    }

    fs::path folder_;
};

std::string readThrough(platform::FileHandle handle, std::size_t length) {
    // The buffer is sized for the request and cut to the count actually read, so a short read is
    // not a failure here.
    std::string text(length, '\0');
    std::size_t count = 0;
    EXPECT_EQ(platform::readFile(handle, text.data(), length, &count), vErrNone);
    text.resize(count);
    return text;
}

void writeThrough(platform::FileHandle handle, const std::string &text) {
    std::size_t count = 0;
    // A fatal assertion here returns from this helper only; the calling test goes on.
    ASSERT_EQ(platform::writeFile(handle, text.data(), text.size(), &count), vErrNone);
    ASSERT_EQ(count, text.size());
}

TEST_F(PlatformFolder, FilesWriteSeekAndReadBack) {
    const std::string name = path("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin");
    platform::FileHandle file{};
    ASSERT_EQ(platform::openFile(name.c_str(), platform::FileOpenMode::WriteExclusive, &file),
              vErrNone);
    writeThrough(file, "0123456789");
    EXPECT_EQ(platform::flushFileData(file), vErrNone);
    std::uint64_t size = 0;
    EXPECT_EQ(platform::fileSize(file, &size), vErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(platform::closeFile(file), vErrNone);

    ASSERT_EQ(platform::openFile(name.c_str(), platform::FileOpenMode::AppendShared, &file),
              vErrNone);
    std::uint64_t position = 0;
    EXPECT_EQ(platform::filePosition(file, &position), vErrNone);
    EXPECT_EQ(position, 10u); // appending starts at the end
    writeThrough(file, "ab");
    // Seeking to 8 in the 12-byte file and asking for 100 bytes yields the 4 that remain.
    ASSERT_EQ(platform::setFilePosition(file, 8), vErrNone);
    EXPECT_EQ(readThrough(file, 100), "89ab"); // a read stops where the file ends
    EXPECT_EQ(platform::closeFile(file), vErrNone);
    EXPECT_EQ(readAll(name), "0123456789ab");
    EXPECT_TRUE(platform::isNonDirectory(name.c_str()));
    EXPECT_FALSE(platform::isNonDirectory(utf8(folder_).c_str()));
}

TEST_F(PlatformFolder, OpeningFailsForWhatIsNotThere) {
    struct Case {
        const char *what;
        std::string path;
        platform::FileOpenMode mode;
    };
    // Every case must fail to open: a missing name, the folder itself in either mode, and a file
    // whose parent folder does not exist, so openFile creates no folders.
    const std::vector<Case> cases = {
        {"a missing file, read", path("missing"), platform::FileOpenMode::ReadShared},
        {"a directory, read", utf8(folder_), platform::FileOpenMode::ReadShared},
        {"a directory, written", utf8(folder_), platform::FileOpenMode::WriteExclusive},
        {"below a missing folder", path("none/file"), platform::FileOpenMode::WriteExclusive},
    };
    for (const Case &c : cases) {
        platform::FileHandle file{};
        EXPECT_NE(platform::openFile(c.path.c_str(), c.mode, &file), vErrNone) << c.what;
    }
}

TEST_F(PlatformFolder, ExclusiveWritersKeepEachOtherOutButNotReaders) {
    const std::string name = path("locked");
    writeAll(name, "old");
    platform::FileHandle writer{};
    ASSERT_EQ(platform::openFile(name.c_str(), platform::FileOpenMode::WriteExclusive, &writer),
              vErrNone);
    platform::FileHandle second{};
    // While a WriteExclusive handle is open, neither a second exclusive writer nor an appender
    // gets in, but a ReadShared open does.
    EXPECT_NE(platform::openFile(name.c_str(), platform::FileOpenMode::WriteExclusive, &second),
              vErrNone);
    EXPECT_NE(platform::openFile(name.c_str(), platform::FileOpenMode::AppendShared, &second),
              vErrNone);
    platform::FileHandle reader{};
    ASSERT_EQ(platform::openFile(name.c_str(), platform::FileOpenMode::ReadShared, &reader),
              vErrNone);
    EXPECT_EQ(platform::closeFile(reader), vErrNone);
    EXPECT_EQ(platform::closeFile(writer), vErrNone);
    // Once the writer is closed, an appender can open the same file.
    ASSERT_EQ(platform::openFile(name.c_str(), platform::FileOpenMode::AppendShared, &second),
              vErrNone);
    EXPECT_EQ(platform::closeFile(second), vErrNone);
}

// The store's files are replaced whole: a new file is written beside, then renamed over the old.
TEST_F(PlatformFolder, ReplacementIsWholeOrNothing) {
    const std::string target = path("store.ini");
    writeAll(target, "old content");
    char created[1024];
    platform::FileHandle file{};
    // The created file's path is written into created, which must hold the whole path. The test
    // expects it in the target's folder with a name starting with a dot.
    ASSERT_EQ(platform::createFileBeside(target.c_str(), created, sizeof created, &file), vErrNone);
    const fs::path createdPath = fromUtf8(created);
    EXPECT_EQ(createdPath.parent_path(), fromUtf8(target).parent_path());
    EXPECT_EQ(utf8(createdPath.filename()).front(), '.');
    writeThrough(file, "new content");
    ASSERT_EQ(platform::flushFileData(file), vErrNone);
    // nameCreatedFile is given the open handle together with the path createFileBeside returned,
    // before the handle is closed.
    ASSERT_EQ(platform::nameCreatedFile(file, created), vErrNone);
    ASSERT_EQ(platform::closeFile(file), vErrNone);
    EXPECT_EQ(readAll(target), "old content"); // nothing changes before the rename
    ASSERT_EQ(platform::replaceFile(created, target.c_str()), vErrNone);
    EXPECT_EQ(readAll(target), "new content");
    // The replacement consumed the created file; no copy is left beside the target.
    EXPECT_FALSE(fs::exists(createdPath));

    // A failed replacement leaves the target as it was.
    EXPECT_NE(platform::replaceFile(path("no-such-file").c_str(), target.c_str()), vErrNone);
    EXPECT_EQ(readAll(target), "new content");
}

TEST_F(PlatformFolder, DirectoriesAreCreatedListedAndRemoved) {
    const std::string sub = path("sub\xC3\xA9");
    // Creating a directory reports created, then existedAlready for a second call, and failed when
    // a parent in the path is a file.
    EXPECT_EQ(platform::createDirectory(sub.c_str(), 0755), platform::DirectoryCreation::created);
    EXPECT_EQ(platform::createDirectory(sub.c_str(), 0755),
              platform::DirectoryCreation::existedAlready);
    writeAll(path("five"), "12345");
    EXPECT_EQ(platform::createDirectory(path("five/below").c_str(), 0755),
              platform::DirectoryCreation::failed);
    EXPECT_TRUE(platform::isDirectory(sub.c_str()));
    EXPECT_FALSE(platform::isDirectory(path("five").c_str()));

    struct Entry {
        std::uint64_t size;
        bool isDirectory;
    };
    std::map<std::string, Entry> listed;
    // The visitor captures nothing; the map reaches it through the reference pointer passed to
    // listDirectory, and each item is recorded by name with its size and directory flag.
    const auto visit = [](const platform::DirectoryItem &item, void *reference) {
        (*static_cast<std::map<std::string, Entry> *>(reference))[item.name] = {item.size,
                                                                                item.isDirectory};
        return true;
    };
    ASSERT_TRUE(platform::listDirectory(utf8(folder_).c_str(), visit, &listed));
    ASSERT_EQ(listed.size(), 4u); // ".", "..", the folder and the file
    EXPECT_TRUE(listed.at(".").isDirectory);
    EXPECT_TRUE(listed.at("..").isDirectory);
    EXPECT_TRUE(listed.at("sub\xC3\xA9").isDirectory);
    EXPECT_FALSE(listed.at("five").isDirectory);
    EXPECT_EQ(listed.at("five").size, 5u);
    // A missing folder makes listDirectory return false.
    EXPECT_FALSE(platform::listDirectory(path("missing").c_str(), visit, &listed));

    EXPECT_EQ(platform::removeFileEntry(path("five").c_str()), vErrNone);
    // Removing the same name twice gives vErrNotFound the second time.
    EXPECT_EQ(platform::removeFileEntry(path("five").c_str()), vErrNotFound);
    EXPECT_TRUE(platform::removeDirectory(sub.c_str()));
    EXPECT_FALSE(platform::isDirectory(sub.c_str()));
}

TEST(PlatformProcess, PathsAndEnvironment) {
    char buffer[4096];
    ASSERT_TRUE(platform::currentDirectory(buffer, sizeof buffer));
    EXPECT_TRUE(fs::is_directory(fromUtf8(buffer)));
    ASSERT_TRUE(platform::executableFilePath(buffer, sizeof buffer));
    EXPECT_TRUE(fs::is_regular_file(fromUtf8(buffer)));
    // A two-byte buffer cannot hold the current directory, so the call returns false.
    EXPECT_FALSE(platform::currentDirectory(buffer, 2));
    EXPECT_EQ(platform::environmentValue("QM_PLATFORM_TEST_NEVER_SET"), nullptr);
    EXPECT_NE(platform::environmentValue("PATH"), nullptr);
    // The separator is one character on every backend.
    EXPECT_EQ(std::strlen(platform::kPathSeparator), 1u);
}

TEST(PlatformClock, NeverRunsBackAndSleepsAtLeastAsAsked) {
    const std::uint64_t before = platform::monotonicMilliseconds();
    platform::sleepMilliseconds(30);
    const std::uint64_t after = platform::monotonicMilliseconds();
    // The difference of two monotonic readings must cover at least the 30 ms asked for.
    EXPECT_GE(after - before, 30u);
}

// A raw TCP peer on loopback: a ZeroMQ STREAM socket hands over each connection's bytes as they
// are, after the connection's identity.
class LoopbackPeer {
  public:
    LoopbackPeer() : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_STREAM)) {
        // The receive timeout makes receive() give up after five seconds instead of blocking a
        // failing test forever.
        const int waitMs = 5000;
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
        // The * lets the system choose a free port on loopback.
        bound_ = zmq_bind(socket_, "tcp://127.0.0.1:*") == 0;
        char endpoint[256];
        std::size_t size = sizeof endpoint;
        zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
        // The chosen port follows the last colon of the bound endpoint, for example 54321 from an
        // endpoint ending in :54321.
        port_ = static_cast<std::uint16_t>(std::stoi(std::strrchr(endpoint, ':') + 1));
    }
    ~LoopbackPeer() {
        // The socket is closed before the context is terminated, since zmq_ctx_term waits until
        // open sockets are closed.
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }

    // The next bytes of a connection (an empty text when a connection opens or closes).
    std::string receive() {
        char frame[4096];
        // Each message from a STREAM socket is two frames, the connection's identity then its
        // data; a timeout or error on the first gives the (nothing) text.
        const int identity = zmq_recv(socket_, frame, sizeof frame, 0);
        if (identity <= 0) {
            return "(nothing)";
        }
        // The identity is kept so send() answers the connection last heard from.
        identity_.assign(frame, static_cast<std::size_t>(identity));
        const int length = zmq_recv(socket_, frame, sizeof frame, 0);
        return length < 0 ? "(nothing)" : std::string(frame, static_cast<std::size_t>(length));
    }
    void send(const std::string &bytes) {
        // ZMQ_SNDMORE joins the identity frame to the data frame, and the identity routes the
        // bytes to that connection.
        zmq_send(socket_, identity_.data(), identity_.size(), ZMQ_SNDMORE);
        zmq_send(socket_, bytes.data(), bytes.size(), 0);
    }

  private:
    void *context_;
    void *socket_;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::string identity_;
};

// 127.0.0.1 in network byte order, as it lies in memory on the little-endian machines built for.
constexpr std::uint32_t kLoopback = 0x0100007F;

TEST(PlatformSockets, TcpExchangesWithALoopbackPeer) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.bound());
    platform::Descriptor socket = platform::kNoDescriptor;
    ASSERT_EQ(platform::tcpConnect(kLoopback, peer.port(), &socket), platform::SocketResult::ok);
    ASSERT_TRUE(platform::tcpConfigureForLink(socket));
    EXPECT_EQ(peer.receive(), ""); // the connection opened

    std::uint8_t buffer[64];
    std::size_t count = 0;
    // Nothing has been sent yet, so the plain receive returns wouldBlock at once.
    EXPECT_EQ(platform::tcpReceive(socket, buffer, sizeof buffer, &count),
              platform::SocketResult::wouldBlock);
    const std::string request = "ping";
    ASSERT_EQ(platform::tcpSend(socket, reinterpret_cast<const std::uint8_t *>(request.data()),
                                request.size(), &count),
              platform::SocketResult::ok);
    EXPECT_EQ(count, request.size());
    EXPECT_EQ(peer.receive(), "ping");

    peer.send("pong");
    // The reply is awaited with waitReadable, then read by tcpReceiveWaiting under a five-second
    // receive wait.
    ASSERT_EQ(platform::waitReadable(socket, 5000), vErrNone);
    ASSERT_TRUE(platform::tcpSetReceiveWait(socket, 5000));
    ASSERT_EQ(platform::tcpReceiveWaiting(socket, buffer, sizeof buffer, &count),
              platform::SocketResult::ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), count), "pong");

    // With a 20 ms wait and nothing pending, both calls give up: tcpReceiveWaiting with
    // wouldBlock, waitReadable with vErrTimeout.
    ASSERT_TRUE(platform::tcpSetReceiveWait(socket, 20));
    EXPECT_EQ(platform::tcpReceiveWaiting(socket, buffer, sizeof buffer, &count),
              platform::SocketResult::wouldBlock);
    EXPECT_EQ(platform::waitReadable(socket, 20), vErrTimeout);
    platform::closeDescriptor(socket);
}

TEST(PlatformSockets, ConnectingWhereNoOneListensIsRefused) {
    std::uint16_t port = 0;
    {
        LoopbackPeer closed; // a port that was free a moment ago
        port = closed.port();
    }
    platform::Descriptor socket = platform::kNoDescriptor;
    // The peer was destroyed with its block, so nothing listens on the port; tcpConnect reports
    // refused and leaves socket at kNoDescriptor.
    EXPECT_EQ(platform::tcpConnect(kLoopback, port, &socket), platform::SocketResult::refused);
    EXPECT_EQ(socket, platform::kNoDescriptor);
}

TEST(PlatformSockets, UdpDatagramsReachALoopbackReceiver) {
    std::mt19937 random(std::random_device{}());
    platform::Descriptor receiver = platform::kNoDescriptor;
    platform::UdpSocketSettings settings{};
    settings.bind = true;
    settings.receiveTimeoutMs = 5000;
    // A random port from 20000 to 59999 may be taken, so up to 20 are tried; udpOpen returns
    // kNoDescriptor when it cannot open the socket.
    for (int attempt = 0; attempt < 20 && receiver == platform::kNoDescriptor; ++attempt) {
        settings.bindPort = static_cast<std::uint16_t>(20000 + random() % 40000);
        receiver = platform::udpOpen(settings);
    }
    ASSERT_NE(receiver, platform::kNoDescriptor);
    platform::UdpSocketSettings senderSettings{};
    // Value-initialised settings leave bind false, so the sender is unbound.
    const platform::Descriptor sender = platform::udpOpen(senderSettings);
    ASSERT_NE(sender, platform::kNoDescriptor);

    const char datagram[] = "who is there";
    // sizeof datagram counts the closing zero, 13 bytes in all, so the received buffer can be
    // compared as a C string.
    EXPECT_EQ(platform::udpSendTo(sender, kLoopback, settings.bindPort, datagram, sizeof datagram),
              static_cast<long>(sizeof datagram));
    char buffer[64] = {};
    std::uint32_t from = 0;
    EXPECT_EQ(platform::udpReceiveFrom(receiver, buffer, sizeof buffer, &from),
              static_cast<long>(sizeof datagram));
    EXPECT_STREQ(buffer, datagram);
    // The sender's address comes back in the same byte order as kLoopback.
    EXPECT_EQ(from, kLoopback);
    platform::closeDescriptor(sender);
    platform::closeDescriptor(receiver);

    std::uint32_t addresses[32];
    std::size_t count = 0;
    // Only success is checked here; the count is not.
    ASSERT_TRUE(platform::hostIPv4Addresses(addresses, 32, &count));
}

TEST(PlatformSerial, APortThatIsNotThereIsAnInputOutputError) {
    platform::SerialPort *port = nullptr;
    EXPECT_EQ(platform::serialOpen("COM199", &port), vErrIO);
    // A failed open leaves port null.
    EXPECT_EQ(port, nullptr);
}

} // namespace
