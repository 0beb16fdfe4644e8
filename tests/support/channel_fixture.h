// Unit-test fixture around one channel record, driven against the scripted
// fake session with no sender thread: tests call the library's internal
// functions directly and see exactly what goes out. The setup itself lives
// in channel_setup.h, usable without GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "channel_setup.h"

namespace test {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library_start()); }
    void TearDown() override {
        channel_release(id);
        library_stop();
    }

    // Allocates and opens a channel as channel_open() describes.
    sorv::ChannelRecord &open_channel(uint8_t peer_version = 5) {
        id = channel_open(peer_version);
        EXPECT_GE(id, 0);
        return ch();
    }

    sorv::ChannelRecord &ch() { return sorv::g_channels.load()[id]; }

    int32_t id = -1;
};

}  // namespace test
