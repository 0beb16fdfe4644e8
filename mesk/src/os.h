// The stand-in's operating-system seam: threads, their names, the monotonic
// clock and random bytes. os_posix.cpp and os_windows.cpp implement it; the
// build picks the one of the target, so the rest of the stand-in has no
// system calls of its own (sockets have their seam in net.h).
#ifndef MESK_OS_H
#define MESK_OS_H

#include <cstddef>
#include <cstdint>

namespace mesk {

// A thread as the system knows it. Windows: the handle and the id (the id
// tells whether the caller is the thread itself); POSIX: the pthread.
struct OsThread {
#if defined(_WIN32)
    void *handle = nullptr;
    unsigned long id = 0;
#else
    unsigned long thread = 0; // pthread_t
#endif
};

using OsThreadEntry = void *(*)(void *arg);

// Starts entry(arg) on a new thread with the default stack; false when the
// system refuses one.
bool os_thread_start(OsThread *t, OsThreadEntry entry, void *arg);
// Waits for the thread's end and releases it.
void os_thread_join(OsThread &t);
// Lets the thread release itself when it ends.
void os_thread_detach(OsThread &t);
bool os_thread_is_current(const OsThread &t);
// Names the calling thread for debuggers (cut to what the system keeps).
void os_thread_set_name(const char *name);
// Monotonic microseconds.
uint64_t os_now_us();
// A busy wait's pause between two looks: leaves the core's other thread
// its share and saves power while the value looked at has not changed.
void os_cpu_relax();
// Fills buf from the system's random generator; false when it fails.
bool os_random(void *buf, size_t size);
// The process's id (names the capture file of each process).
uint32_t os_process_id();

} // namespace mesk

#endif
