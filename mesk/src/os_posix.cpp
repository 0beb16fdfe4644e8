// POSIX side of os.h: pthreads, CLOCK_MONOTONIC and getrandom.
#include "os.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace mesk {
namespace {

// The thread functions share one value: a successful start stores the pthread_t as an integer in
// OsThread, and join, detach and the identity test cast it back. Each started thread must be
// joined or detached, and only once; the remaining functions keep no state.
static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t must fit OsThread");

// Linux limits thread names to 15 characters and a terminating zero.
constexpr size_t kThreadNameMax = 15;

pthread_t as_pthread(const OsThread &t) { return static_cast<pthread_t>(t.thread); }

} // namespace

bool os_thread_start(OsThread *t, OsThreadEntry entry, void *arg) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, entry, arg) != 0) return false;
    t->thread = static_cast<unsigned long>(thread);
    return true;
}

void os_thread_join(OsThread &t) { pthread_join(as_pthread(t), nullptr); }

void os_thread_detach(OsThread &t) { pthread_detach(as_pthread(t)); }

bool os_thread_is_current(const OsThread &t) { return pthread_equal(as_pthread(t), pthread_self()) != 0; }

void os_thread_set_name(const char *name) {
    // One byte longer than the copy and zeroed, because strncpy adds no terminator to a name of 15
    // or more characters.
    char truncated[kThreadNameMax + 1] = {};
    std::strncpy(truncated, name, kThreadNameMax);
    pthread_setname_np(pthread_self(), truncated);
}

void os_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

uint64_t os_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, rounded down: 2 s and 1999 ns give 2000001.
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// A short read counts as failure too.
bool os_random(void *buf, size_t size) { return getrandom(buf, size, 0) == static_cast<ssize_t>(size); }

uint32_t os_process_id() { return static_cast<uint32_t>(getpid()); }

} // namespace mesk
