// The SessionLock on POSIX systems is a mutex, a condition variable and an
// owner with a depth rather than a recursive timed mutex: a delivery thread
// must be able to wait for it and give up when its session ends, and the
// tools that check threads understand plain mutexes and condition variables.
//
// A thread that finds the lock held watches it for a short while before it
// waits on the condition variable: the holders (callbacks, short library
// calls) mostly let go within microseconds, and a waiter that sleeps costs
// both sides a system call and a wake-up.
//
// It lives for the whole process and is never destroyed: a delivery thread or
// a library thread may still use it while static objects are torn down.
#include "session_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "mesk_session.h"
#include "os.h"

namespace mesk {
namespace {

// How often a delivery thread waiting for the lock looks at its stop flag.
constexpr std::chrono::milliseconds kStopPoll{2};
// How long a thread watches a held lock before it sleeps, and how many of
// its waits after a spin that saw no release sleep at once (a holder kept
// off the processor by a loaded machine is not worth watching).
constexpr std::chrono::microseconds kSpin{20};
constexpr uint32_t kSpinRestWaits = 16;
thread_local uint32_t tl_spin_rest = 0;

struct RecursiveLock {
    std::mutex mu;
    std::condition_variable freed;
    std::thread::id owner; // guarded by mu; empty when free
    uint32_t depth = 0;    // guarded by mu
    uint32_t waiters = 0;  // guarded by mu
    std::atomic<bool> held{false}; // depth > 0, for the spinners (written under mu)
};

RecursiveLock &the_lock() {
    alignas(RecursiveLock) static unsigned char storage[sizeof(RecursiveLock)];
    static RecursiveLock *lock = new (storage) RecursiveLock;
    return *lock;
}

// Takes the lock for the calling thread once it is free (or already its own).
// `give_up` is asked after each poll while waiting.
template <typename GiveUp>
bool acquire(GiveUp give_up) {
    RecursiveLock &l = the_lock();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock guard(l.mu);
    if (l.depth > 0 && l.owner == me) {
        ++l.depth;
        return true;
    }
    if (l.depth > 0 && tl_spin_rest > 0) {
        --tl_spin_rest;
    } else if (l.depth > 0) {
        guard.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (l.held.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) os_cpu_relax();
        if (l.held.load(std::memory_order_relaxed)) tl_spin_rest = kSpinRestWaits;
        guard.lock();
    }
    while (l.depth > 0) {
        if (give_up()) return false;
        ++l.waiters;
        l.freed.wait_for(guard, kStopPoll);
        --l.waiters;
    }
    l.owner = me;
    l.depth = 1;
    l.held.store(true, std::memory_order_relaxed);
    return true;
}

} // namespace

void session_lock() {
    acquire([] { return false; });
}

void session_unlock() {
    RecursiveLock &l = the_lock();
    std::lock_guard guard(l.mu);
    if (l.depth == 0 || l.owner != std::this_thread::get_id()) return; // not held by this thread
    if (--l.depth == 0) {
        l.owner = std::thread::id();
        l.held.store(false, std::memory_order_relaxed);
        if (l.waiters) l.freed.notify_one();
    }
}

bool session_lock_unless(const std::atomic<bool> &stop) {
    return acquire([&] { return stop.load(std::memory_order_acquire); });
}

} // namespace mesk

extern "C" {
MESK_API void Mesk_Session_Lock(void) { mesk::session_lock(); }
MESK_API void Mesk_Session_unLock(void) { mesk::session_unlock(); }
}
