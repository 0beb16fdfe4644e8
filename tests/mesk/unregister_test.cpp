// The unregister guarantee: once a registration call with a null callback has
// returned, the old callback does not run any more, whether or not the caller
// holds the SessionLock, while another thread writes flat out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mesk_test_support.h"

using namespace mesk_test;

namespace {

std::atomic<uint64_t> g_calls{0};
std::atomic<bool> g_unregistered{false};
std::atomic<uint64_t> g_violations{0};

// Marks a call that started after the unregistration returned, and counts
// only at its end so that a call still running then is caught as well.
void note_call() {
    if (g_unregistered.load()) g_violations.fetch_add(1);
    std::this_thread::yield();
    g_calls.fetch_add(1);
}

void counting_receive(int32_t, uint8_t, char *, int32_t, int32_t) { note_call(); }
void counting_idle(int32_t, uint8_t) { note_call(); }

struct Case {
    const char *name;
    bool idle;
    bool hold_lock;
    bool udp;
};

// Two connected sessions of either backend, ended at scope exit.
struct Sessions {
    int32_t a = 0, b = 0, listener = 0;
    bool udp;
    explicit Sessions(bool over_udp) : udp(over_udp) {
        if (!udp) {
            EXPECT_EQ(Mesk_Pair_Create(&a, &b), 0);
            return;
        }
        EXPECT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, unprotected(), &listener), 0);
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", uint16_t(Mesk_Udp_Listener_Port(listener)), 5000, unprotected(), &a), 0);
        EXPECT_EQ(Mesk_Udp_Accept(listener, 5000, &b), 0);
    }
    ~Sessions() {
        if (!udp) {
            Mesk_Pair_Destroy(a);
            return;
        }
        Mesk_Session_Close(a);
        Mesk_Udp_Close_Listener(listener);
    }
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Unregister : public testing::TestWithParam<Case> {};

bool wait_calls_above(uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (g_calls.load() <= n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_P(Unregister, NoCallbackRunsAfterTheCallReturns) {
    const Case c = GetParam();
    Sessions p(c.udp);
    // The receive callback is needed for idle calls: idle follows a delivery.
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(p.b, 0, c.idle ? [](int32_t, uint8_t, char *, int32_t, int32_t) {} : counting_receive, kAccess), 0);
    // Flat out, with a pause after each burst long enough for the receiving
    // side to drain, so that the channel goes idle now and then even on a
    // slow (sanitised, loaded) machine.
    struct Writer {
        std::atomic<bool> stop{false};
        std::thread thread;
        explicit Writer(int32_t sid)
            : thread([this, sid] {
                  const std::string d = numbered(1, 20);
                  for (uint32_t n = 0; !stop.load(); ++n) {
                      write(sid, d, 0);
                      if (n % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(500));
                  }
              }) {}
        ~Writer() {
            stop = true;
            thread.join();
        }
    } writer(p.a);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        g_unregistered = false;
        if (c.idle) {
            ASSERT_EQ(Mesk_Session_Set_Channel_RcvIdleCb(p.b, 0, counting_idle, kAccess), 0);
        } else {
            ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(p.b, 0, counting_receive, kAccess), 0);
        }
        ASSERT_TRUE(wait_calls_above(g_calls.load() + 3));
        if (c.hold_lock) Mesk_Session_Lock();
        const int32_t rc = c.idle ? Mesk_Session_Set_Channel_RcvIdleCb(p.b, 0, nullptr, kAccess)
                                  : Mesk_Session_Set_Channel_RcvCb(p.b, 0, nullptr, kAccess);
        g_unregistered = true;
        const uint64_t at_return = g_calls.load();
        if (c.hold_lock) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Mesk_Session_unLock();
        }
        ASSERT_EQ(rc, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(g_calls.load(), at_return);
        EXPECT_EQ(g_violations.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Unregister,
                         testing::Values(Case{"receive_unlocked", false, false, false},
                                         Case{"receive_locked", false, true, false},
                                         Case{"idle_unlocked", true, false, false}, Case{"idle_locked", true, true, false},
                                         Case{"udp_receive_unlocked", false, false, true},
                                         Case{"udp_receive_locked", false, true, true},
                                         Case{"udp_idle_unlocked", true, false, true},
                                         Case{"udp_idle_locked", true, true, true}),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
