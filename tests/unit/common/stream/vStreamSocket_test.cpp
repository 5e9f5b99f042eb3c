/*
 * Tests the TCP socket stream against a loopback listener the test controls. connect() creates the
 * stream to the listener's port and accepts the server end, which the test keeps in connections
 * and drives with LoopbackListener's read, write and reset helpers. Most tests close or reset the
 * server end. They check that the stream connects again on its next read or write, and that a read
 * waiting in another thread moves to the new connection. They also check that a set greeting goes
 * out first on a new connection, and that failed reconnects and undrained writes get their own
 * error codes. TearDown destroys the stream before closing the server ends.
 */
#include <quillmark/vStream.h>

#include "stream/vStreamGreeting.h"
#include "stream/vStreamReadSome.h"
#include "support/LoopbackListener.h"
#include "support/Polling.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class SocketStreamTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (stream != nullptr) {
            vStream_Destroy(&stream);
        }
        for (int connection : connections) {
            close(connection);
        }
    }
    void connect() {
        // The stream connects during creation, so the accept that follows finds its pending
        // connection.
        ASSERT_EQ(vStream_CreateSocket(LoopbackListener::address(), server.port(), &stream),
                  vErrNone);
        acceptNext();
    }
    void acceptNext() {
        int connection = server.accept();
        ASSERT_GE(connection, 0);
        connections.push_back(connection);
    }
    // The most recently accepted connection is the one the stream is currently on.
    int peer() const { return connections.back(); }
    // Reads count bytes, waiting for each as the link engine does.
    std::string streamReads(size_t count) {
        std::string got;
        // Each attempt either takes a byte or waits up to 50 ms, so 100 attempts bound the wait at
        // about 5 seconds. Any other error ends the loop at once.
        for (int attempt = 0; attempt < 100 && got.size() < count; ++attempt) {
            uint8_t byte = 0;
            vErr result = vStream_Read(stream, &byte, 1);
            if (result == vErrNone) {
                got.push_back(static_cast<char>(byte));
            } else if (result == vErrNotReady) {
                // The result is ignored because the next read shows what happened.
                vStream_WaitReadable(stream, 50);
            } else {
                break;
            }
        }
        return got;
    }

    LoopbackListener server;
    std::vector<int> connections;
    vStream *stream = nullptr;
};

TEST_F(SocketStreamTest, NoListenerMeansNoStream) {
    server.close();
    // A non-null sentinel, so the check below shows that a failed creation clears it.
    vStream *out = reinterpret_cast<vStream *>(this);
    EXPECT_EQ(vStream_CreateSocket(LoopbackListener::address(), server.port(), &out), vErrResource);
    EXPECT_EQ(out, nullptr);
    // With a null out pointer the result is vErrResource as well.
    EXPECT_EQ(vStream_CreateSocket(LoopbackListener::address(), server.port(), nullptr),
              vErrResource);
}

TEST_F(SocketStreamTest, BytesTravelBothWaysAndAnIdleSocketIsNotReady) {
    connect();
    uint8_t byte = 0;
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady);
    // An idle connection times out after the 20 ms asked instead of reporting readable.
    EXPECT_EQ(vStream_WaitReadable(stream, 20), vErrTimeout);
    const uint8_t frame[] = {0x06, 0x03, 0x10, 0x20, 0x30};
    ASSERT_EQ(vStream_Write(stream, frame, sizeof frame), vErrNone);
    EXPECT_EQ(LoopbackListener::read(peer(), 5), std::string("\x06\x03\x10\x20\x30", 5));
    ASSERT_TRUE(LoopbackListener::write(peer(), std::string("\x08\x00\x08\x00", 4)));
    ASSERT_EQ(vStream_WaitReadable(stream, 2000), vErrNone);
    uint8_t reply[4] = {};
    ASSERT_EQ(vStream_Read(stream, reply, 4), vErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply), 4), std::string("\x08\x00\x08\x00", 4));
}

TEST_F(SocketStreamTest, ManyBytesArriveInOrder) {
    connect();
    std::string sent;
    for (int i = 0; i < 5000; ++i) {
        sent.push_back(static_cast<char>(i * 7));
    }
    ASSERT_TRUE(LoopbackListener::write(peer(), sent));
    std::string got;
    // streamReads may stop short after its 100 attempts, so the outer loop keeps asking until all
    // 5000 bytes arrive or a call returns nothing.
    while (got.size() < sent.size()) {
        std::string more = streamReads(sent.size() - got.size());
        if (more.empty()) {
            break;
        }
        got += more;
    }
    EXPECT_EQ(got, sent);
}

TEST_F(SocketStreamTest, APeerThatEndsTheConnectionIsReconnected) {
    struct Case {
        const char *name;
        bool reset;
    };
    // An orderly close and a reset from the peer are expected to behave the same way.
    for (const Case c : {Case{"orderly end", false}, Case{"reset", true}}) {
        connect();
        if (c.reset) {
            LoopbackListener::reset(peer());
        } else {
            close(peer());
        }
        // This server end is already closed, so it is dropped from the list TearDown closes.
        connections.pop_back();
        // The lost connection makes the stream readable at once. The read that follows reports
        // vErrNotReady, not an error, while the stream connects again.
        EXPECT_EQ(vStream_WaitReadable(stream, 2000), vErrNone) << c.name;
        uint8_t byte = 0;
        EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady) << c.name;
        // The stream's new connection is waiting on the listener, so this accept picks it up.
        acceptNext();
        ASSERT_TRUE(LoopbackListener::write(peer(), "again"));
        EXPECT_EQ(streamReads(5), "again") << c.name;
        // Destroyed inside the loop, so the next case's connect() starts with a fresh stream.
        vStream_Destroy(&stream);
    }
}

TEST_F(SocketStreamTest, AWriteAfterAResetGoesOutOnANewConnection) {
    connect();
    LoopbackListener::reset(peer());
    connections.pop_back();
    // The write itself finds the connection gone, connects again, sends the frame on the new
    // connection and returns vErrNone.
    ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t *>("frame"), 5), vErrNone);
    acceptNext();
    EXPECT_EQ(LoopbackListener::read(peer(), 5), "frame");
}

// The link's reader waits inside its receive while the writer goes on; when the connection is
// lost under both, the one that finds it first connects again and the other carries on with the
// new connection, the reader never stuck on the old one.
TEST_F(SocketStreamTest, AReaderWaitingWhileTheWriterConnectsAgainGoesOnWithTheNewConnection) {
    connect();
    std::string got;
    std::thread reader([&] {
        // Each ReadSome waits at most 2 seconds, and the loop ends once "again" has been seen or
        // after 50 tries.
        for (int attempt = 0; attempt < 50 && got.find("again") == std::string::npos; ++attempt) {
            uint8_t bytes[64];
            uint32_t count = 0;
            if (vStream_ReadSome(stream, bytes, sizeof bytes, &count, 2000) == vErrNone) {
                got.append(reinterpret_cast<char *>(bytes), count);
            }
        }
    });
    // Lets the reader start waiting inside its receive before the connection is reset under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LoopbackListener::reset(peer());
    connections.pop_back();
    ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t *>("frame"), 5), vErrNone);
    acceptNext();
    EXPECT_EQ(LoopbackListener::read(peer(), 5), "frame");
    ASSERT_TRUE(LoopbackListener::write(peer(), "again"));
    reader.join();
    // Only what the new connection sent reaches the reader, with nothing from the old one.
    EXPECT_EQ(got, "again");
}

TEST_F(SocketStreamTest, AConnectionMadeAgainOpensWithTheGreeting) {
    connect();
    const std::string greeting("\xAF\x01\x01", 3);
    ASSERT_EQ(vStream_SetGreeting(stream, reinterpret_cast<const uint8_t *>(greeting.data()),
                                  static_cast<uint32_t>(greeting.size())),
              vErrNone);
    LoopbackListener::reset(peer());
    connections.pop_back();
    ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t *>("frame"), 5), vErrNone);
    acceptNext();
    // On the new connection the 3 greeting bytes go out ahead of the 5 frame bytes, 8 in all.
    EXPECT_EQ(LoopbackListener::read(peer(), 8), greeting + "frame");
}

TEST_F(SocketStreamTest, AGreetingIsOneFrameAtMostAndOnlyForStreamsThatConnectAgain) {
    connect();
    const std::vector<uint8_t> frame(31, 0);
    // 31 bytes is refused with vErrSize while 30 is accepted, so a greeting is at most 30 bytes.
    EXPECT_EQ(vStream_SetGreeting(stream, frame.data(), 31), vErrSize);
    EXPECT_EQ(vStream_SetGreeting(stream, frame.data(), 30), vErrNone);
    // A null pointer with length 0 is accepted, but with length 1 it is a parameter error.
    EXPECT_EQ(vStream_SetGreeting(stream, nullptr, 0), vErrNone);
    EXPECT_EQ(vStream_SetGreeting(stream, nullptr, 1), vErrParam);
    // A stream made by vStream_Create with all null arguments does not connect again, so it
    // refuses a greeting with vErrMode.
    vStream *plain = vStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vStream_SetGreeting(plain, frame.data(), 3), vErrMode);
    vStream_Destroy(&plain);
}

TEST_F(SocketStreamTest, AFailedReconnectIsTriedAgainLaterNotAtOnce) {
    connect();
    const uint16_t port = server.port();
    server.close();
    // With the listener closed, the reconnect that follows this reset cannot succeed.
    LoopbackListener::reset(peer());
    connections.pop_back();
    uint8_t byte = 0;
    ASSERT_EQ(vStream_WaitReadable(stream, 2000), vErrNone);
    // The failed reconnect is reported as vErrConnection, and the second read reports it again
    // instead of trying to connect at once.
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrConnection);
    EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrConnection);
    // After a failure, WaitReadable returns at once because the next read answers without
    // blocking.
    EXPECT_EQ(vStream_WaitReadable(stream, 2000), vErrNone) << "the next read answers at once";
    // A write in the same period fails with vErrConnection too.
    EXPECT_EQ(vStream_Write(stream, &byte, 1), vErrConnection);
    // The peer listens again: a later read connects anew and gets what it sends.
    LoopbackListener back(port);
    std::string got;
    std::thread serve([&] {
        int connection = back.accept(3000);
        if (connection >= 0) {
            LoopbackListener::write(connection, "back");
            connections.push_back(connection);
        }
    });
    // Keeps reading until all four bytes of "back" have arrived, because reads go on failing until
    // a later reconnect reaches the new listener.
    pollUntil(
        [&] {
            got += streamReads(4 - got.size());
            return got.size() == 4;
        },
        3000, 20);
    serve.join();
    EXPECT_EQ(got, "back");
}

TEST_F(SocketStreamTest, AWriteThePeerNeverTakesGivesUpAndSaysSo) {
    connect();
    std::vector<uint8_t> flood(64 * 1024 * 1024, 0x5A);
    // A 64 MiB write the peer never reads gives up and reports vErrBusy.
    EXPECT_EQ(vStream_Write(stream, flood.data(), static_cast<uint32_t>(flood.size())), vErrBusy);
}

} // namespace
