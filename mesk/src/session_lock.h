// The SessionLock: one process-wide recursive lock shared by libsorv and the
// stand-in. Delivery threads take it around every callback; they take it with
// a stop flag so that a session can be ended by a thread that holds it.
#ifndef MESK_SESSION_LOCK_H
#define MESK_SESSION_LOCK_H

#include <atomic>

namespace mesk {

void session_lock();
void session_unlock();
// Takes the SessionLock unless `stop` becomes true first; true = taken.
bool session_lock_unless(const std::atomic<bool> &stop);

struct SessionLockGuard {
    SessionLockGuard() { session_lock(); }
    ~SessionLockGuard() { session_unlock(); }
    SessionLockGuard(const SessionLockGuard &) = delete;
    SessionLockGuard &operator=(const SessionLockGuard &) = delete;
};

} // namespace mesk

#endif
