// Windows side of os.h: threads from _beginthreadex (the C runtime's way to
// start one, so its per-thread state is set up), the performance counter as
// the monotonic clock, BCryptGenRandom for random bytes. A thread's entry
// has the POSIX shape, so a small heap record carries it to the thread.
#include "os.h"

#include <windows.h>
#include <bcrypt.h>
#include <process.h>

#include <new>

namespace mesk {
namespace {

struct Start {
    OsThreadEntry entry;
    void *arg;
};

unsigned __stdcall thread_main(void *p) {
    const Start start = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    start.entry(start.arg);
    return 0;
}

// Counts per second of the performance counter; fixed at boot.
uint64_t counter_frequency() {
    static const uint64_t hz = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return uint64_t(f.QuadPart);
    }();
    return hz;
}

} // namespace

bool os_thread_start(OsThread *t, OsThreadEntry entry, void *arg) {
    auto *start = new (std::nothrow) Start{entry, arg};
    if (!start) return false;
    unsigned id = 0;
    const uintptr_t h = _beginthreadex(nullptr, 0, thread_main, start, 0, &id);
    if (h == 0) {
        delete start;
        return false;
    }
    t->handle = reinterpret_cast<void *>(h);
    t->id = id;
    return true;
}

void os_thread_join(OsThread &t) {
    WaitForSingleObject(t.handle, INFINITE);
    CloseHandle(t.handle);
    t.handle = nullptr;
}

void os_thread_detach(OsThread &t) {
    CloseHandle(t.handle);
    t.handle = nullptr;
}

bool os_thread_is_current(const OsThread &t) { return t.id == GetCurrentThreadId(); }

// SetThreadDescription came with Windows 10 1607; looked up so that older
// systems simply keep unnamed threads.
void os_thread_set_name(const char *name) {
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    wchar_t wide[64] = {};
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 63);
    set(GetCurrentThread(), wide);
}

// Whole seconds and the remainder apart, so the product cannot overflow.
void os_cpu_relax() { YieldProcessor(); }

uint64_t os_now_us() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const uint64_t hz = counter_frequency(), ticks = uint64_t(c.QuadPart);
    return ticks / hz * 1000000u + ticks % hz * 1000000u / hz;
}

bool os_random(void *buf, size_t size) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(size),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

uint32_t os_process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

} // namespace mesk
