// Tasks are system threads (os.h); the handle is a heap record holding the
// thread.
#include <new>

#include "mesk_standin.h"
#include "os.h"

namespace {

struct Task {
    mesk::OsThread thread;
};

} // namespace

extern "C" {

// priority and stack_size are not used: the stand-in runs every task with
// the defaults. *status = 0 and a handle, or MESK_ERR_BAD_ARG /
// MESK_ERR_NO_RESOURCES and null.
MESK_API void *orbo_platform_CreateTask(int32_t *status, void *(*entry)(void *), void *arg,
                                        int32_t priority, int32_t stack_size) {
    (void)priority;
    (void)stack_size;
    int32_t rc = 0;
    Task *task = nullptr;
    if (!entry) {
        rc = MESK_ERR_BAD_ARG;
    } else if (!(task = new (std::nothrow) Task)) {
        rc = MESK_ERR_NO_RESOURCES;
    } else if (!mesk::os_thread_start(&task->thread, entry, arg)) {
        delete task;
        task = nullptr;
        rc = MESK_ERR_NO_RESOURCES;
    }
    if (status) *status = rc;
    return task;
}

// Joins and frees the handle. 0, or MESK_ERR_BAD_ARG for a null handle or
// one that is the calling thread itself.
MESK_API int32_t orbo_platform_WaitForTaskExit(void *handle) {
    auto *task = static_cast<Task *>(handle);
    if (!task || mesk::os_thread_is_current(task->thread)) return MESK_ERR_BAD_ARG;
    mesk::os_thread_join(task->thread);
    delete task;
    return 0;
}

MESK_API void orbo_platform_set_thread_name(const char *name) {
    if (name) mesk::os_thread_set_name(name);
}

} // extern "C"
