// Helpers for the stand-in's own tests: a pair that is destroyed at the end
// of the test, and a recorder behind the plain C callbacks.
#ifndef MESK_TEST_SUPPORT_H
#define MESK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesk_standin.h"

namespace mesk_test {

constexpr uint32_t kAccess = 0x53A7C0DE;
// Bounds a wait so that a hang fails the test instead of stalling the run.
constexpr std::chrono::seconds kHangBound{10};

struct Received {
    int32_t sid;
    uint8_t channel;
    std::string bytes;
    int32_t status;
    uint64_t at_us;
};

struct Idle {
    int32_t sid;
    uint8_t channel;
    size_t after_receipts; // receipts recorded when the idle call came
};

// Settings of an unprotected UDP session, which the tests of the plain wire
// ask for explicitly.
inline const MeskUdpSettings *unprotected() {
    static const MeskUdpSettings s = [] {
        MeskUdpSettings u{};
        u.protection = MESK_UDP_UNPROTECTED;
        return u;
    }();
    return &s;
}

inline uint64_t now_us() {
    uint64_t t = 0;
    orbo_get_current_time(&t);
    return t;
}

// Everything the callbacks saw. One recorder per test process at a time.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Received> receipts;
    std::vector<Idle> idles;

    static Recorder *&current() {
        static Recorder *r = nullptr;
        return r;
    }
    Recorder() { current() = this; }
    ~Recorder() { current() = nullptr; }

    static void on_receive(int32_t sid, uint8_t channel, char *buf, int32_t size, int32_t status) {
        Recorder *r = current();
        if (!r) return;
        std::lock_guard lock(r->mu);
        r->receipts.push_back({sid, channel, buf ? std::string(buf, static_cast<size_t>(size)) : std::string(),
                               status, now_us()});
        r->cv.notify_all();
    }
    static void on_idle(int32_t sid, uint8_t channel) {
        Recorder *r = current();
        if (!r) return;
        std::lock_guard lock(r->mu);
        r->idles.push_back({sid, channel, r->receipts.size()});
        r->cv.notify_all();
    }

    // Waits until pred() (called under the recorder's mutex) holds.
    bool wait_for(const std::function<bool()> &pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kHangBound, pred);
    }
    bool wait_receipts(size_t n) {
        return wait_for([&] { return receipts.size() >= n; });
    }
    std::vector<Received> snapshot() {
        std::lock_guard lock(mu);
        return receipts;
    }
};

// A pair destroyed at scope end (unless the test destroyed it).
struct ScopedPair {
    int32_t a = 0, b = 0;
    ScopedPair() { EXPECT_EQ(Mesk_Pair_Create(&a, &b), 0); }
    ~ScopedPair() { Mesk_Pair_Destroy(a); }
    ScopedPair(const ScopedPair &) = delete;
    ScopedPair &operator=(const ScopedPair &) = delete;
};

inline void register_recorder(int32_t sid, uint8_t channel) {
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(sid, channel, Recorder::on_receive, kAccess), 0);
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvIdleCb(sid, channel, Recorder::on_idle, kAccess), 0);
}

// A datagram of `size` bytes numbered `index`: the index in the first four
// bytes, then bytes that depend on index and position, so that a shifted or
// swapped datagram is visible.
inline std::string numbered(uint32_t index, size_t size = 64) {
    std::string s(size, '\0');
    std::memcpy(s.data(), &index, sizeof index);
    for (size_t i = sizeof index; i < size; ++i) s[i] = static_cast<char>((index * 131 + i * 7) & 0xFF);
    return s;
}

inline uint32_t index_of(const std::string &bytes) {
    uint32_t index = 0;
    std::memcpy(&index, bytes.data(), sizeof index);
    return index;
}

inline int32_t write(int32_t sid, const std::string &bytes, uint8_t channel) {
    return Mesk_Session_Write(sid, bytes.data(), static_cast<int32_t>(bytes.size()), channel);
}

inline MeskCounters counters(int32_t sid) {
    MeskCounters c{};
    EXPECT_EQ(Mesk_Session_Get_Counters(sid, &c), 0);
    return c;
}

// Waits until every datagram sid wrote has been delivered or dropped.
inline bool wait_settled(int32_t sid) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (std::chrono::steady_clock::now() < deadline) {
        MeskSessionInfo info{};
        info.size = MESK_SESSION_INFO_SIZE;
        Mesk_Session_Check_Ex(sid, &info);
        if (info.queued_out == 0) {
            // The last popped datagram may still be in its callback.
            const MeskCounters c = counters(sid);
            if (c.delivered + c.dropped_loss + c.dropped_queue_full + c.dropped_closed ==
                c.written + c.duplicated)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace mesk_test

#endif
