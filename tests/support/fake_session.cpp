/*
 * Implements the session, logging and platform calls in memory, with outcomes a test can script.
 * The fake:: functions and the extern "C" functions meet in one mutex-guarded State: a test sets
 * results, runs library code, then inspects the recorded datagrams and calls. Registered callbacks
 * are kept per session and channel and run on the test's own thread when it calls deliver(),
 * deliver_null() or idle(). Tasks are real threads, and time is the steady clock until a test sets
 * or advances it.
 */
#include "fake_session.h"

#include <pthread.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Recursive, so a thread already holding the SessionLock can take it again without deadlock.
std::recursive_mutex g_session_lock;

struct State {
    // Guards the other fields. It is not recursive, so it must be released before a callback runs.
    std::mutex m;
    std::vector<fake::Datagram> sent;
    // 0 stands for success: the write then returns its full size. Other values are returned as
    // they are.
    int32_t write_default = 0;
    bool capture = true;
    // Successful writes made while capture is off; sent_count() adds them to the recorded ones.
    size_t uncaptured = 0;
    std::deque<int32_t> write_results;
    int32_t session_status = 0;
    int32_t check_ex = 0;
    uint8_t remote_version = 6;
    std::vector<std::string> calls;
    std::map<std::pair<int32_t, uint8_t>, MeskRecvCallback> rcv;
    std::map<std::pair<int32_t, uint8_t>, MeskIdleCallback> idle;
    int fail_alloc_after = -1;
    // Left alone by reset(), since blocks allocated before it may still be freed after it.
    long live = 0;
    bool fail_task = false;
    bool manual_mono = false;
    bool mono_held = false;  // a ManualClock owns the clock: reset() leaves it
    uint64_t mono = 0;
    int32_t log_attr_result = 0;
    std::string log_path;
    int32_t log_module = -1;
};

State &st() {
    static State s;
    return s;
}

struct Task {
    std::thread thread;
};

struct FakeMutex {
    std::mutex m;
};
// orbo_mutex_init() builds a FakeMutex inside the caller's storage, so it has to fit there.
static_assert(sizeof(FakeMutex) <= MESK_MUTEX_SIZE);

// Builds the entries of the call log, such as "ON 7 3" or "RCV 7 3 set".
std::string key_text(const char *what, int32_t sid, uint8_t ch, const char *suffix = nullptr) {
    std::string s = std::string(what) + " " + std::to_string(sid) + " " + std::to_string(ch);
    if (suffix) s += std::string(" ") + suffix;
    return s;
}

}  // namespace

namespace fake {

void reset() {
    State &s = st();
    std::lock_guard g(s.m);
    s.sent.clear();
    s.write_default = 0;
    s.capture = true;
    s.uncaptured = 0;
    s.write_results.clear();
    s.session_status = 0;
    s.check_ex = 0;
    s.remote_version = 6;
    s.calls.clear();
    s.rcv.clear();
    s.idle.clear();
    s.fail_alloc_after = -1;
    s.fail_task = false;
    // Without this check, a ManualClock created before library_start() would lose its start time
    // to the reset in there.
    if (!s.mono_held) {
        s.manual_mono = false;
        s.mono = 0;
    }
    s.log_attr_result = 0;
    s.log_path.clear();
    s.log_module = -1;
}

std::vector<Datagram> sent() {
    std::lock_guard g(st().m);
    return st().sent;
}
std::vector<Datagram> take_sent() {
    std::lock_guard g(st().m);
    std::vector<Datagram> out;
    // Swapping under the lock leaves no gap in which a datagram could be added after the copy and
    // lost in the clearing. The uncaptured count stays.
    out.swap(st().sent);
    return out;
}
size_t sent_count() {
    std::lock_guard g(st().m);
    return st().sent.size() + st().uncaptured;
}
void set_capture(bool on) {
    std::lock_guard g(st().m);
    st().capture = on;
}
void set_write_result_default(int32_t r) {
    std::lock_guard g(st().m);
    st().write_default = r;
}
void push_write_results(std::vector<int32_t> results) {
    std::lock_guard g(st().m);
    for (int32_t r : results) st().write_results.push_back(r);
}
void set_session_status(int32_t v) {
    std::lock_guard g(st().m);
    st().session_status = v;
}
void set_check_ex_result(int32_t v) {
    std::lock_guard g(st().m);
    st().check_ex = v;
}
void set_remote_version(uint8_t v) {
    std::lock_guard g(st().m);
    st().remote_version = v;
}
std::vector<std::string> calls() {
    std::lock_guard g(st().m);
    return st().calls;
}

bool deliver(int32_t sid, uint8_t channel, const std::vector<uint8_t> &bytes, int32_t status) {
    MeskRecvCallback cb = nullptr;
    {
        // The lock covers only the lookup. The callback may write or change registrations, which
        // takes the same mutex and would deadlock if it were still held.
        std::lock_guard g(st().m);
        auto it = st().rcv.find({sid, channel});
        if (it != st().rcv.end()) cb = it->second;
    }
    if (!cb) return false;
    // The callback gets its own copy, as a session library's receive buffer.
    std::vector<char> copy(bytes.begin(), bytes.end());
    // Empty input is passed as a null pointer explicitly, because data() of an empty vector need
    // not be null.
    cb(sid, channel, copy.empty() ? nullptr : copy.data(), int32_t(copy.size()), status);
    return true;
}
bool deliver_null(int32_t sid, uint8_t channel, int32_t status) {
    MeskRecvCallback cb = nullptr;
    {
        std::lock_guard g(st().m);
        auto it = st().rcv.find({sid, channel});
        if (it != st().rcv.end()) cb = it->second;
    }
    if (!cb) return false;
    cb(sid, channel, nullptr, 0, status);
    return true;
}
bool idle(int32_t sid, uint8_t channel) {
    MeskIdleCallback cb = nullptr;
    {
        std::lock_guard g(st().m);
        auto it = st().idle.find({sid, channel});
        if (it != st().idle.end()) cb = it->second;
    }
    if (!cb) return false;
    cb(sid, channel);
    return true;
}
bool has_receive_callback(int32_t sid, uint8_t channel) {
    std::lock_guard g(st().m);
    return st().rcv.count({sid, channel}) != 0;
}
void fail_allocation_after(int n) {
    std::lock_guard g(st().m);
    // 0 fails the next allocation, 2 lets two succeed and fails the third, and a negative value
    // turns failing off.
    st().fail_alloc_after = n;
}
long live_allocations() {
    std::lock_guard g(st().m);
    return st().live;
}
void fail_next_task() {
    std::lock_guard g(st().m);
    st().fail_task = true;
}
void set_mono_us(uint64_t us) {
    std::lock_guard g(st().m);
    st().manual_mono = true;
    st().mono = us;
}
void hold_mono(bool held) {
    std::lock_guard g(st().m);
    st().mono_held = held;
}
void advance_mono_us(uint64_t us) {
    std::lock_guard g(st().m);
    // Switches to manual time without reading the real clock: after a plain reset(), advancing by
    // 500 makes the time 500.
    st().manual_mono = true;
    st().mono += us;
}
void set_log_attr_result(int32_t r) {
    std::lock_guard g(st().m);
    st().log_attr_result = r;
}
std::string last_log_path() {
    std::lock_guard g(st().m);
    return st().log_path;
}
int32_t last_log_module() {
    std::lock_guard g(st().m);
    return st().log_module;
}

}  // namespace fake

extern "C" {

void Mesk_Session_Lock(void) { g_session_lock.lock(); }
void Mesk_Session_unLock(void) { g_session_lock.unlock(); }

int32_t Mesk_Session_Write(int32_t sid, const char *buf, int32_t size, uint8_t channel) {
    State &s = st();
    std::lock_guard g(s.m);
    // Queued results come before the default. With -3 queued and the default 0, two writes of 100
    // bytes return -3 and then 100.
    int32_t r = s.write_default == 0 ? size : s.write_default;
    if (!s.write_results.empty()) {
        r = s.write_results.front();
        s.write_results.pop_front();
    }
    // Only a positive result counts as sent. With capture on, the whole buffer is recorded even if
    // the scripted result is smaller than size.
    if (r > 0 && !s.capture) {
        ++s.uncaptured;
    } else if (r > 0 && buf && size > 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(buf);
        s.sent.push_back({sid, channel, std::vector<uint8_t>(p, p + size)});
    }
    return r;
}

int32_t Mesk_Check_Session_Status(int32_t) {
    std::lock_guard g(st().m);
    return st().session_status;
}

int32_t Mesk_Session_Check_Ex(int32_t, void *info) {
    uint32_t size = 0;
    // Reads the size field at the start of the caller's structure. A null pointer leaves size 0,
    // so it is refused like a wrong size, before the scripted result is used.
    if (info) std::memcpy(&size, info, sizeof size);
    if (size != MESK_SESSION_INFO_SIZE) return -1;
    std::lock_guard g(st().m);
    return st().check_ex;
}

uint8_t Mesk_Get_Remote_ProtocolVersion(int32_t) {
    std::lock_guard g(st().m);
    return st().remote_version;
}

int32_t Mesk_Session_Channel_ON(int32_t sid, uint8_t channel) {
    std::lock_guard g(st().m);
    st().calls.push_back(key_text("ON", sid, channel));
    return 0;
}
int32_t Mesk_Session_Channel_OFF(int32_t sid, uint8_t channel) {
    std::lock_guard g(st().m);
    st().calls.push_back(key_text("OFF", sid, channel));
    return 0;
}

int32_t Mesk_Session_Set_Channel_RcvCb(int32_t sid, uint8_t channel, MeskRecvCallback cb, uint32_t) {
    std::lock_guard g(st().m);
    // A null callback removes the entry, after which deliver() returns false for that channel.
    if (cb) st().rcv[{sid, channel}] = cb;
    else st().rcv.erase({sid, channel});
    st().calls.push_back(key_text("RCV", sid, channel, cb ? "set" : "clear"));
    return 0;
}
int32_t Mesk_Session_Set_Channel_RcvIdleCb(int32_t sid, uint8_t channel, MeskIdleCallback cb, uint32_t) {
    std::lock_guard g(st().m);
    if (cb) st().idle[{sid, channel}] = cb;
    else st().idle.erase({sid, channel});
    st().calls.push_back(key_text("IDLE", sid, channel, cb ? "set" : "clear"));
    return 0;
}

int32_t ORBO_LOG_SetPath(int32_t module, const char *path, int32_t) {
    std::lock_guard g(st().m);
    st().log_module = module;
    st().log_path = path ? path : "";
    return 0;
}
int32_t ORBO_LOG_SetAttr(int32_t module, OrboLogAttr) {
    std::lock_guard g(st().m);
    st().log_module = module;
    return st().log_attr_result;
}

void *orbo_platform_CreateTask(int32_t *status, void *(*entry)(void *), void *arg, int32_t, int32_t) {
    {
        std::lock_guard g(st().m);
        if (st().fail_task) {
            // Cleared on use, so just one task creation fails.
            st().fail_task = false;
            if (status) *status = -1;
            return nullptr;
        }
    }
    // The caller owns the handle until orbo_platform_WaitForTaskExit() joins the thread and
    // deletes it; the handle must not be used after that.
    auto *t = new Task;
    t->thread = std::thread([entry, arg] { entry(arg); });
    if (status) *status = 0;
    return t;
}
int32_t orbo_platform_WaitForTaskExit(void *task) {
    auto *t = static_cast<Task *>(task);
    if (!t) return -1;
    if (t->thread.joinable()) t->thread.join();
    delete t;
    return 0;
}
void orbo_platform_set_thread_name(const char *name) {
    // Linux accepts thread names of at most 15 characters plus the terminator and rejects longer
    // ones, so the name is cut to fit.
    char buf[16] = {};
    std::snprintf(buf, sizeof buf, "%s", name ? name : "");
    pthread_setname_np(pthread_self(), buf);
}
int32_t orbo_platform_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Returns the length the full text would have had, which can exceed the buffer when the output
    // was cut.
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int32_t orbo_mutex_init(void *mutex, const char *) {
    new (mutex) FakeMutex;
    return 0;
}
int32_t orbo_mutex_lock(void *mutex, int32_t) {
    static_cast<FakeMutex *>(mutex)->m.lock();
    return 0;
}
int32_t orbo_mutex_unlock(void *mutex) {
    static_cast<FakeMutex *>(mutex)->m.unlock();
    return 0;
}
int32_t orbo_mutex_destroy(void *mutex) {
    // Ends the object by hand, as it was built with placement new; the storage remains the
    // caller's.
    static_cast<FakeMutex *>(mutex)->~FakeMutex();
    return 0;
}

// A size of 0 is served as one byte, so that a null result cannot come from the size alone;
// orbo_mem_free() ignores null and would not count it down.
int32_t orbo_mem_alloc(size_t size, void **out) {
    {
        std::lock_guard g(st().m);
        // Starting at 2, three calls test 2, 1 and 0, and the third fails. The counter is then -1,
        // so later allocations succeed again.
        if (st().fail_alloc_after >= 0 && st().fail_alloc_after-- == 0) {
            *out = nullptr;
            return -1;
        }
        ++st().live;
    }
    *out = std::malloc(size ? size : 1);
    return 0;
}
void orbo_mem_free(void **p) {
    // The caller's pointer is nulled below, so a second free through the same variable stops here
    // and live is not lowered twice.
    if (!p || !*p) return;
    std::free(*p);
    *p = nullptr;
    std::lock_guard g(st().m);
    --st().live;
}

int32_t orbo_get_current_time(uint64_t *us) {
    {
        std::lock_guard g(st().m);
        if (st().manual_mono) {
            *us = st().mono;
            return 0;
        }
    }
    *us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
    return 0;
}

}  // extern "C"
