// Waits of the end-to-end tests on the state they mean, never on a fixed
// sleep: a channel's status figures, and a blocking call that has got as
// far as its wait.
//
// A blocking read sleeps on its channel's event count, which counts its
// sleepers; seeing one there means the read passed its entry checks and is
// waiting for what the test is about to do. Only a binary linked with the
// library's objects (SORV_E2E_SEES_SLEEPERS) can see the count.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "e2e_peers.h"
#if defined(SORV_E2E_SEES_SLEEPERS)
#include "channel/channel_table.h"
#endif

namespace e2e {

// Polls the status of id until pred holds or the hang guard passes; the
// last status seen.
template <class Pred>
SorvStatus status_when(int32_t id, Pred pred) {
    SorvStatus s{};
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Sorv_Status_Check(id, &s) == 0 && pred(s)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return s;
}

// Waits until every datagram sid has written was handed to its receive
// callback or dropped (false after the hang guard). A delivery is counted
// under the SessionLock before its callback runs, so a call that takes the
// lock afterwards sees what the callback did.
inline bool all_written_arrived(int32_t sid) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        MeskCounters c{};
        if (Mesk_Session_Get_Counters(sid, &c) != 0) return false;
        if (c.delivered + c.dropped_loss + c.dropped_queue_full + c.dropped_closed >= c.written) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A Sorv_Read of up to 16 bytes with a long timeout.
inline int32_t long_read(int32_t id) {
    uint8_t buf[16];
    return Sorv_Read(id, buf, sizeof buf, 30000);
}

#if defined(SORV_E2E_SEES_SLEEPERS)
// long_read on a thread of its own; returns once it sleeps on the channel's
// event count (or the read has already returned, or the hang guard passed:
// the test then fails).
inline std::future<int32_t> start_waiting_read(int32_t id) {
    auto done = std::async(std::launch::async, long_read, id);
    const sorv::ChannelRecord *ch = sorv::channel_at(id);
    if (!ch) {
        ADD_FAILURE() << "no channel " << id;
        return done;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ch->app_wake.sleepers.load() != 0) return done;
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            ADD_FAILURE() << "the read returned before it waited";
            return done;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the read never started waiting";
    return done;
}
#else
// The shipped library shows no sleepers; the tests that need them run from
// the binary linked with its objects (tests/CMakeLists.txt names them).
inline std::future<int32_t> start_waiting_read(int32_t id) {
    ADD_FAILURE() << "this binary cannot see whether a read sleeps in the library's wait";
    return std::async(std::launch::async, long_read, id);
}
#endif

}  // namespace e2e
