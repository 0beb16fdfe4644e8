// A library as freshly loaded: every global at its load value, no table, the
// fake session reset. The library keeps process-wide state, so each test
// starts from here whether or not it runs in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include "channel/channel_table.h"
#include "core/globals.h"
#include "fake_session.h"
#include "sorv.h"

namespace test {

inline void reset_library_globals() {
    sorv::table_free();
    sorv::g_init_state = sorv::kInitNone;
    sorv::g_max_channels = sorv::kDefaultMaxChannels;
    sorv::g_max_packet_data = sorv::kDefaultMaxPacketData;
    sorv::g_no_timeout = 0;
    sorv::g_channels_created = 0;
    sorv::g_next_conn_id = 1;
    sorv::g_last_slot = -1;
}

class FreshLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        reset_library_globals();
        baseline_allocations = fake::live_allocations();
    }
    void TearDown() override { reset_library_globals(); }

    // Initialises with the given slot count.
    void init_with(int32_t slots) {
        ASSERT_EQ(Sorv_Set_Max_Channel_Number(slots), slots);
        ASSERT_EQ(Sorv_Initialize(), slots);
    }
    // Allocations made since SetUp and not yet freed (the table included).
    long leaked() const { return fake::live_allocations() - baseline_allocations; }

    long baseline_allocations = 0;
};

}  // namespace test
