/*
 * The session library's C interface, as this library calls it.
 *
 * The session library carries datagrams of 20 to 1300 bytes between two peers
 * on numbered session channels (0 to 31) of a session. It also provides the
 * process-wide SessionLock (recursive), tasks, named mutexes, heap blocks, a
 * monotonic microsecond clock and logging. Every function here may be called
 * with or without the SessionLock held.
 *
 * This header is the only contract between libsorv and libmesk: libsorv links
 * to these symbols dynamically, so another implementation of them can replace
 * the shipped stand-in without rebuilding libsorv.
 */
#ifndef MESK_SESSION_H
#define MESK_SESSION_H

#include <stddef.h>
#include <stdint.h>

/* Exported while mesk.dll is built; for its callers plain declarations,
 * which the linker resolves through the import library (a scripted fake
 * linked statically defines the same names). */
#if defined(_WIN32) && defined(MESK_BUILDING_DLL)
#define MESK_API __declspec(dllexport)
#elif defined(_WIN32)
#define MESK_API
#else
#define MESK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the information record of Mesk_Session_Check_Ex; its first u32 holds it. */
#define MESK_SESSION_INFO_SIZE 156
/* Caller memory for one named mutex. */
#define MESK_MUTEX_SIZE 112
/* Logger code for a refused attribute record. */
#define MESK_LOG_ERR_BAD_ATTR (-46)

/*
 * The callbacks and what the session library promises about them.
 *
 * Thread and lock: both run on a thread of the session library's own (the
 * stand-in's delivery thread, or for an unimpaired UDP session its socket's
 * receive thread), with the SessionLock held for their whole run. So for one session no two
 * callbacks run at once, and none runs while another thread holds the
 * SessionLock; what may run concurrently with a callback is only code that
 * does not hold it. A callback may take the (recursive) SessionLock again
 * and may call Mesk_Session_Write; it must not wait for a thread that needs
 * the SessionLock.
 *
 * Receive: called once per datagram that arrives for an open session
 * channel with a receive callback, buf holding size bytes (valid only
 * during the call), status 0. A negative status is an error code of the
 * session, never data: with buf null and size 0 it says the session is
 * broken (the peer went silent past the liveness time, or closed), and no
 * datagram follows on it; with a datagram it reports a failure that
 * datagram's bytes name the receiver of.
 *
 * Idle: called right after a receive callback when no further datagram for
 * that session channel is due now: the burst it belonged to has been
 * delivered. It runs after every burst, however short, so work held back
 * while datagrams keep coming (a delayed acknowledgement, the wake-up of a
 * reader) is done there with no timer of its own. It is not called on a
 * session channel that receives nothing.
 *
 * Registration: a null callback unregisters; once the registering call has
 * returned the old callback is not running and will not run again.
 */
typedef void (*MeskRecvCallback)(int32_t sid, uint8_t channel, char *buf, int32_t size,
                                 int32_t status);
typedef void (*MeskIdleCallback)(int32_t sid, uint8_t channel);

typedef struct OrboLogAttr {
    uint32_t value[6];
} OrboLogAttr;

/* The SessionLock: one process-wide recursive lock. */
MESK_API void Mesk_Session_Lock(void);
MESK_API void Mesk_Session_unLock(void);

/* Sends one datagram: > 0 sent, 0 not sent (try later), < 0 error. */
MESK_API int32_t Mesk_Session_Write(int32_t sid, const char *buf, int32_t size, uint8_t channel);
/* Negative when the session is unusable. */
MESK_API int32_t Mesk_Check_Session_Status(int32_t sid);
/* info points at MESK_SESSION_INFO_SIZE bytes whose first u32 is that size; negative = gone. */
MESK_API int32_t Mesk_Session_Check_Ex(int32_t sid, void *info);
MESK_API uint8_t Mesk_Get_Remote_ProtocolVersion(int32_t sid);
MESK_API int32_t Mesk_Session_Channel_ON(int32_t sid, uint8_t channel);
MESK_API int32_t Mesk_Session_Channel_OFF(int32_t sid, uint8_t channel);
/* A null callback unregisters; once the call returns the old callback no longer runs. */
MESK_API int32_t Mesk_Session_Set_Channel_RcvCb(int32_t sid, uint8_t channel, MeskRecvCallback cb,
                                                uint32_t access);
MESK_API int32_t Mesk_Session_Set_Channel_RcvIdleCb(int32_t sid, uint8_t channel,
                                                    MeskIdleCallback cb, uint32_t access);

/* Logging. */
MESK_API int32_t ORBO_LOG_SetPath(int32_t module, const char *path, int32_t value);
MESK_API int32_t ORBO_LOG_SetAttr(int32_t module, OrboLogAttr attr);

/* Tasks. */
MESK_API void *orbo_platform_CreateTask(int32_t *status, void *(*entry)(void *), void *arg,
                                        int32_t priority, int32_t stack_size);
MESK_API int32_t orbo_platform_WaitForTaskExit(void *task);
MESK_API void orbo_platform_set_thread_name(const char *name);
MESK_API int32_t orbo_platform_snprintf(char *buf, size_t size, const char *fmt, ...);

/* Named mutexes in caller memory of at most MESK_MUTEX_SIZE bytes. */
MESK_API int32_t orbo_mutex_init(void *mutex, const char *name);
MESK_API int32_t orbo_mutex_lock(void *mutex, int32_t wait);
MESK_API int32_t orbo_mutex_unlock(void *mutex);
MESK_API int32_t orbo_mutex_destroy(void *mutex);

/* Heap blocks and the monotonic clock (microseconds from an arbitrary start;
 * it never goes back and no change of the date moves it). */
MESK_API int32_t orbo_mem_alloc(size_t size, void **out);
MESK_API void orbo_mem_free(void **p);
MESK_API int32_t orbo_get_current_time(uint64_t *us);

#ifdef __cplusplus
}
#endif

#endif /* MESK_SESSION_H */
