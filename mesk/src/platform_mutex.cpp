// Named mutexes in caller memory: a record built in place in the caller's
// MESK_MUTEX_SIZE bytes. The name is kept for diagnostics only.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "mesk_standin.h"

namespace {

constexpr size_t kMutexNameMax = 63;

#if defined(_WIN32)
// A slim reader/writer lock taken exclusively: Windows' lightest mutex, with
// no handle to open or close.
struct SystemMutex {
    SRWLOCK srw = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&srw); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&srw) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
};
#else
using SystemMutex = std::mutex;
#endif

struct NamedMutex {
    SystemMutex mu;
    char name[kMutexNameMax + 1];
};

static_assert(sizeof(NamedMutex) <= MESK_MUTEX_SIZE, "a mutex must fit the caller's memory");

bool usable(void *mutex) {
    return mutex && reinterpret_cast<uintptr_t>(mutex) % alignof(NamedMutex) == 0;
}

NamedMutex &as_mutex(void *mutex) { return *std::launder(static_cast<NamedMutex *>(mutex)); }

} // namespace

extern "C" {

// 0, or MESK_ERR_BAD_ARG for null or memory not aligned to 8 bytes.
MESK_API int32_t orbo_mutex_init(void *mutex, const char *name) {
    if (!usable(mutex)) return MESK_ERR_BAD_ARG;
    auto *m = new (mutex) NamedMutex;
    std::memset(m->name, 0, sizeof m->name);
    if (name) std::strncpy(m->name, name, kMutexNameMax);
    return 0;
}

// wait != 0 blocks until the mutex is taken; wait == 0 tries once and
// returns MESK_ERR_WOULD_BLOCK when it is held. MESK_ERR_BAD_ARG.
MESK_API int32_t orbo_mutex_lock(void *mutex, int32_t wait) {
    if (!usable(mutex)) return MESK_ERR_BAD_ARG;
    NamedMutex &m = as_mutex(mutex);
    if (wait) {
        m.mu.lock();
        return 0;
    }
    return m.mu.try_lock() ? 0 : MESK_ERR_WOULD_BLOCK;
}

MESK_API int32_t orbo_mutex_unlock(void *mutex) {
    if (!usable(mutex)) return MESK_ERR_BAD_ARG;
    as_mutex(mutex).mu.unlock();
    return 0;
}

MESK_API int32_t orbo_mutex_destroy(void *mutex) {
    if (!usable(mutex)) return MESK_ERR_BAD_ARG;
    as_mutex(mutex).~NamedMutex();
    return 0;
}

} // extern "C"
