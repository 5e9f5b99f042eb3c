#pragma once
// A whole link on a socket to a loopback peer that the test plays, frame by frame.
#include "common/packet/PacketTestSupport.h"
#include "support/LoopbackListener.h"

#include <quillmark/vCommands.h>
#include <quillmark/vLink.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

// The next frame the peer receives, or an empty one when the connection ends or stays silent.
inline Bytes readFrame(int connection) {
    const std::string head = LoopbackListener::read(connection, 2, 5000);
    if (head.size() != 2) {
        return {};
    }
    const auto length = static_cast<uint8_t>(head[1]);
    const std::string data = LoopbackListener::read(connection, length, 5000);
    Bytes frame(head.begin(), head.end());
    frame.insert(frame.end(), data.begin(), data.end());
    return frame.size() == 2u + length ? frame : Bytes{};
}

// Creates the link and takes its connection, up to the route frame the link sends first.
class LoopbackLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        id = vLink_CreateTCPIP(LoopbackListener::address(), peer.port());
        ASSERT_NE(id, 0);
        connection = peer.accept();
        ASSERT_GE(connection, 0);
        const Bytes route{cmdFORCEROUTE, 1, 1};
        ASSERT_EQ(readFrame(connection), route);
    }
    void TearDown() override {
        vLink_Destroy(&id);
        if (connection >= 0) {
            ::close(connection);
        }
    }

    LoopbackListener peer;
    int connection = -1;
    int32_t id = 0;
};
