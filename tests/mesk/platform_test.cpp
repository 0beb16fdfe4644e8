// The platform helpers libsorv takes from the session library: tasks,
// mutexes in caller memory, heap blocks, the clock, formatting and logging.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstring>

#include "mesk_test_support.h"

using namespace mesk_test;

namespace {

// The calling thread's name as the system keeps it: Linux cuts it to 15
// characters, Windows keeps a thread description in full.
#if defined(_WIN32)
constexpr const char *kLongNameKept = "a_rather_long_thread_name";
void current_thread_name(char *name, size_t size) {
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    // Looked up at run time, so the test still starts on a system without this function; the name
    // buffer then stays as it was.
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!get || FAILED(get(GetCurrentThread(), &wide))) return;
    // The length -1 makes the conversion run up to and including the terminator. The system
    // allocated the wide string, so it has to be released with LocalFree afterwards.
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, name, int(size), nullptr, nullptr);
    LocalFree(wide);
}
#else
constexpr const char *kLongNameKept = "a_rather_long_t";
void current_thread_name(char *name, size_t size) { pthread_getname_np(pthread_self(), name, size); }
#endif

TEST(Platform, TaskRunsNamedAndIsJoined) {
    static char name[32];
    static std::atomic<int> ran{0};
    int32_t status = 1;
    void *task = orbo_platform_CreateTask(
        &status,
        [](void *arg) -> void * {
            orbo_platform_set_thread_name("a_rather_long_thread_name");
            current_thread_name(name, sizeof name);
            ran = *static_cast<int *>(arg);
            delete static_cast<int *>(arg);
            return nullptr;
        },
        new int(7), 0, 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(status, 0);
    // Joining comes before name is read: it is a plain array written by the task, and only the
    // join orders that write before the comparison.
    EXPECT_EQ(orbo_platform_WaitForTaskExit(task), 0);
    EXPECT_EQ(ran.load(), 7);
    EXPECT_STREQ(name, kLongNameKept);
    EXPECT_EQ(orbo_platform_WaitForTaskExit(nullptr), MESK_ERR_BAD_ARG);
    // Set back to a positive value, so that a negative one afterwards proves the failed call wrote
    // its status.
    status = 1;
    EXPECT_EQ(orbo_platform_CreateTask(&status, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_LT(status, 0);
}

TEST(Platform, MutexInCallerMemoryExcludesAndTries) {
    alignas(8) static unsigned char memory[MESK_MUTEX_SIZE];
    ASSERT_EQ(orbo_mutex_init(memory, "send-list-03-mutex"), 0);
    ASSERT_EQ(orbo_mutex_lock(memory, 1), 0);
    std::atomic<int32_t> tried{1};
    // The second argument chooses between waiting (1) and a single try (0). The try comes from
    // another thread and is joined before the unlock, so it is certain to meet a held mutex.
    std::thread([&] { tried = orbo_mutex_lock(memory, 0); }).join();
    EXPECT_EQ(tried.load(), MESK_ERR_WOULD_BLOCK);
    ASSERT_EQ(orbo_mutex_unlock(memory), 0);

    // Deliberately not atomic: only the mutex protects it, and overlapping increments could lose
    // counts and miss 2 x 10000 = 20000.
    int64_t total = 0;
    auto add = [&] {
        for (int i = 0; i < 10000; ++i) {
            orbo_mutex_lock(memory, 1);
            ++total;
            orbo_mutex_unlock(memory);
        }
    };
    std::thread t1(add), t2(add);
    t1.join();
    t2.join();
    EXPECT_EQ(total, 20000);
    EXPECT_EQ(orbo_mutex_destroy(memory), 0);
    EXPECT_EQ(orbo_mutex_init(nullptr, "x"), MESK_ERR_BAD_ARG);
    // One byte past an 8-aligned address is misaligned, and init refuses it.
    EXPECT_EQ(orbo_mutex_init(memory + 1, "x"), MESK_ERR_BAD_ARG);
}

TEST(Platform, HeapBlocksClockAndFormatting) {
    void *p = nullptr;
    ASSERT_EQ(orbo_mem_alloc(100, &p), 0);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 100);
    // Free takes the address of the pointer and clears it, which is what makes the second call
    // below a call on null.
    orbo_mem_free(&p);
    EXPECT_EQ(p, nullptr);
    orbo_mem_free(&p); // freeing a null pointer is harmless
    orbo_mem_free(nullptr);
    EXPECT_EQ(orbo_mem_alloc(SIZE_MAX, &p), MESK_ERR_NO_RESOURCES);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(orbo_mem_alloc(8, nullptr), MESK_ERR_BAD_ARG);

    uint64_t t0 = 0, t1 = 0;
    ASSERT_EQ(orbo_get_current_time(&t0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(orbo_get_current_time(&t1), 0);
    // The clock counts in microseconds, so a sleep of 2 ms must show as at least 2000.
    EXPECT_GE(t1 - t0, 2000u);
    EXPECT_EQ(orbo_get_current_time(nullptr), MESK_ERR_BAD_ARG);

    char buf[65];
    EXPECT_EQ(orbo_platform_snprintf(buf, sizeof buf, "send-list-%02d-mutex", 3), 18);
    EXPECT_STREQ(buf, "send-list-03-mutex");
    // As with the standard snprintf, the result is the full length of 6 even when the text is cut:
    // five bytes hold four digits and the terminator.
    EXPECT_EQ(orbo_platform_snprintf(buf, 5, "%d", 123456), 6);
    EXPECT_STREQ(buf, "1234");
}

TEST(Platform, LogSettingsAreKeptAndBadLevelsRefused) {
    ASSERT_EQ(ORBO_LOG_SetPath(3, "logs/sorv", 9), 0);
    char path[64];
    int32_t value = 0;
    ASSERT_EQ(Mesk_Log_Get_Path(3, path, sizeof path, &value), 0);
    EXPECT_STREQ(path, "logs/sorv");
    EXPECT_EQ(value, 9);

    const OrboLogAttr good{{7, 0xF1F2F3F4u, 2, 3, 4, 5}};
    EXPECT_EQ(ORBO_LOG_SetAttr(3, good), 0);
    OrboLogAttr kept{};
    ASSERT_EQ(Mesk_Log_Get_Attr(3, &kept), 0);
    EXPECT_EQ(std::memcmp(&kept, &good, sizeof kept), 0);
    // The first value may be 7 but not 8; the record is refused as a whole.
    EXPECT_EQ(ORBO_LOG_SetAttr(3, OrboLogAttr{{8, 0, 0, 0, 0, 0}}), MESK_LOG_ERR_BAD_ATTR);
    ASSERT_EQ(Mesk_Log_Get_Attr(3, &kept), 0);
    EXPECT_EQ(kept.value[0], 7u); // the refused record changed nothing

    EXPECT_EQ(ORBO_LOG_SetPath(32, "x", 0), MESK_ERR_BAD_ARG);
    EXPECT_EQ(ORBO_LOG_SetPath(3, nullptr, 0), MESK_ERR_BAD_ARG);
    EXPECT_EQ(ORBO_LOG_SetPath(3, std::string(256, 'p').c_str(), 0), MESK_ERR_BAD_ARG);
    EXPECT_EQ(ORBO_LOG_SetAttr(-1, good), MESK_ERR_BAD_ARG);
}

TEST(Platform, SessionLockIsRecursive) {
    Mesk_Session_Lock();
    Mesk_Session_Lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        Mesk_Session_Lock();
        got = true;
        Mesk_Session_unLock();
    });
    // Gives the other thread time to reach the lock. A thread that starts late only weakens the
    // check and cannot make a correct lock fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(got.load());
    Mesk_Session_unLock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(got.load()); // still held once
    Mesk_Session_unLock();
    // The join guarantees that the other thread has taken and released the lock before got is read
    // for the last time.
    other.join();
    EXPECT_TRUE(got.load());
}

} // namespace
