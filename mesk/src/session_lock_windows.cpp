// The SessionLock on Windows: a critical section, which is recursive by
// itself. The owner and depth beside it let an unlock from a thread that
// does not hold the lock be ignored, as on the other systems.
//
// A delivery thread must be able to give up waiting when its session ends,
// and a critical section cannot be waited on with a stop flag; it tries the
// section, and while that fails sleeps on the count of releases
// (WaitOnAddress), looking at the flag at least every 2 ms. Plain lockers
// simply enter the section.
//
// It lives for the whole process and is never destroyed: a delivery thread or
// a library thread may still use it while static objects are torn down.
#include "session_lock.h"

#include <windows.h>
#include <synchapi.h>

#include <new>

#include "mesk_session.h"

namespace mesk {
namespace {

// How often a delivery thread waiting for the lock looks at its stop flag.
constexpr DWORD kStopPollMs = 2;

struct SectionLock {
    CRITICAL_SECTION section;
    std::atomic<DWORD> owner{0}; // thread id, 0 when free; written by the owner
    uint32_t depth = 0;          // guarded by the section
    std::atomic<uint32_t> releases{0}; // bumped when the lock is freed and someone polls
    std::atomic<uint32_t> pollers{0};  // delivery threads waiting with a stop flag
};

SectionLock &the_lock() {
    alignas(SectionLock) static unsigned char storage[sizeof(SectionLock)];
    static SectionLock *lock = [] {
        auto *l = new (storage) SectionLock;
        InitializeCriticalSection(&l->section);
        return l;
    }();
    return *lock;
}

void note_owner(SectionLock &l) {
    if (l.depth++ == 0) l.owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

// Tries the section until it is taken (true) or `stop` is set (false).
bool enter_polling(SectionLock &l, const std::atomic<bool> &stop) {
    l.pollers.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    while (!(taken = TryEnterCriticalSection(&l.section)) && !stop.load(std::memory_order_acquire)) {
        uint32_t seen = l.releases.load(std::memory_order_seq_cst);
        if ((taken = TryEnterCriticalSection(&l.section))) break;
        WaitOnAddress(&l.releases, &seen, sizeof seen, kStopPollMs);
    }
    l.pollers.fetch_sub(1, std::memory_order_seq_cst);
    return taken;
}

} // namespace

void session_lock() {
    SectionLock &l = the_lock();
    EnterCriticalSection(&l.section);
    note_owner(l);
}

void session_unlock() {
    SectionLock &l = the_lock();
    if (l.owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return; // not held by this thread
    const bool freed = --l.depth == 0;
    if (freed) l.owner.store(0, std::memory_order_relaxed);
    LeaveCriticalSection(&l.section);
    if (freed && l.pollers.load(std::memory_order_seq_cst) != 0) {
        l.releases.fetch_add(1, std::memory_order_seq_cst);
        WakeByAddressAll(&l.releases);
    }
}

bool session_lock_unless(const std::atomic<bool> &stop) {
    SectionLock &l = the_lock();
    if (!enter_polling(l, stop)) return false;
    note_owner(l);
    return true;
}

} // namespace mesk

extern "C" {
MESK_API void Mesk_Session_Lock(void) { mesk::session_lock(); }
MESK_API void Mesk_Session_unLock(void) { mesk::session_unlock(); }
}
