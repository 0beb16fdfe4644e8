// Waits of the end-to-end tests on the state they mean, never on a fixed
// sleep: a channel's status figures, and a blocking call that has got as
// far as its wait.
//
// A blocking read sleeps in a FUTEX_WAIT with a timeout (the channel's
// event wait); nothing else the calling thread does inside the library
// sleeps that way (the SessionLock waits are untimed, or bitset waits), so
// seeing that thread in such a wait means the call passed its entry checks
// and is waiting for what the test is about to do.
#pragma once

#include <gtest/gtest.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "e2e_peers.h"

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

#if defined(__linux__)
// True while thread tid of this process sleeps in a FUTEX_WAIT with a
// timeout (/proc/self/task/TID/syscall: number, then the arguments).
inline bool in_timed_futex_wait(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(tid));
    std::ifstream f(path);
    long nr = -1;
    unsigned long long addr = 0, op = 0, val = 0, timeout = 0;
    if (!(f >> nr)) return false;  // "running"
    f >> std::hex >> addr >> op >> val >> timeout;
    return f && nr == SYS_futex && (op & FUTEX_CMD_MASK) == FUTEX_WAIT && timeout != 0;
}

// Runs call() on a thread of its own and returns once that thread sleeps in
// the library's wait (or the call has already returned, or the hang guard
// passed: the test then fails).
template <class Call>
std::future<int32_t> start_waiting(Call call) {
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto done = std::async(std::launch::async, [tid, call] {
        tid->store(pid_t(syscall(SYS_gettid)));
        return call();
    });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            ADD_FAILURE() << "the call returned before it waited";
            break;
        }
        if (const pid_t t = tid->load(); t != 0 && in_timed_futex_wait(t)) return done;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the call never started waiting";
    return done;
}
#else
// Only Linux shows what a thread sleeps in (/proc); elsewhere the tests that
// need it are left out of the run (tests/CMakeLists.txt names them).
template <class Call>
std::future<int32_t> start_waiting(Call call) {
    ADD_FAILURE() << "this system does not show whether a thread sleeps in the library's wait";
    return std::async(std::launch::async, call);
}
#endif

// A Sorv_Read of up to 16 bytes with a long timeout, started and waiting.
inline std::future<int32_t> start_waiting_read(int32_t id) {
    return start_waiting([id] {
        uint8_t buf[16];
        return Sorv_Read(id, buf, sizeof buf, 30000);
    });
}

}  // namespace e2e
