// The opening helpers' handover: every job of a batch is opened exactly
// once, by a helper or the receive thread, and the receive thread reads
// each result in arrival order, whichever thread got there first; jobs of
// datagrams the receive thread skips (their session went away mid-batch)
// are never waited for; a batch of a few bytes never wakes a helper.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "udp_protect_pool.h"

using namespace mesk;

namespace {

constexpr uint32_t kDatagrams = 64;
char g_buffers[kDatagrams][16];
std::atomic<int> g_opened[kDatagrams];
std::atomic<int> g_opened_elsewhere{0};
std::thread::id g_caller;

// A job "opens" when its counter is not a multiple of 3, and leaves a mark
// in its datagram, as decryption in place would.
bool fake_open(OpenJob &job) {
    g_opened[(job.d - &g_buffers[0][0]) / 16].fetch_add(1);
    if (std::this_thread::get_id() != g_caller) g_opened_elsewhere.fetch_add(1);
    job.d[0] = static_cast<char>(job.counter);
    return job.counter % 3 != 0;
}

TEST(OpenPool, EachJobOpensOnceAndResultsComeInArrivalOrder) {
    OpenPool pool;
    pool.open = fake_open;
    for (uint32_t batch = 0; batch < 3000; ++batch) {
        const uint32_t n = batch % (kDatagrams + 1);
        for (auto &o : g_opened) o.store(0);
        open_pool_begin(pool);
        // Every fifth datagram has no job (a handshake, say).
        for (uint32_t i = 0; i < n; ++i) {
            if (i % 5 == 4) continue;
            OpenJob *job = open_pool_add(pool);
            ASSERT_NE(job, nullptr);
            job->d = g_buffers[i];
            job->size = 1000; // as a data datagram: large batches are shared
            job->counter = batch + i;
        }
        open_pool_publish(pool);
        for (uint32_t i = 0; i < n; ++i) {
            if (i % 7 == 6) continue; // its session went away: never taken
            OpenJob *job = open_pool_take(pool, g_buffers[i]);
            if (i % 5 == 4) {
                EXPECT_EQ(job, nullptr);
                continue;
            }
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(open_pool_finish(pool, *job), (batch + i) % 3 != 0);
            EXPECT_EQ(g_buffers[i][0], static_cast<char>(batch + i));
        }
        open_pool_begin(pool); // closed: the helper has left the buffers
        for (uint32_t i = 0; i < n; ++i) {
            const int opened = g_opened[i].load();
            if (i % 5 == 4) EXPECT_EQ(opened, 0);
            else if (i % 7 == 6) EXPECT_LE(opened, 1);
            else EXPECT_EQ(opened, 1) << "batch " << batch << " datagram " << i;
        }
    }
    open_pool_stop(pool);
}

TEST(OpenPool, StopsWithoutEverStartingAHelper) {
    OpenPool pool;
    pool.open = fake_open;
    open_pool_begin(pool);
    OpenJob *job = open_pool_add(pool);
    job->d = g_buffers[0];
    job->counter = 1;
    open_pool_publish(pool); // one job: opened by the receive thread alone
    EXPECT_FALSE(pool.started);
    EXPECT_TRUE(open_pool_finish(pool, *open_pool_take(pool, g_buffers[0])));
    open_pool_stop(pool);
}

// Acknowledgements: a full batch of a few tens of bytes each is opened
// where it is taken, since waking a helper costs more than their cipher.
TEST(OpenPool, ABatchOfAFewBytesIsOpenedByTheCallerAlone) {
    OpenPool pool;
    pool.open = fake_open;
    g_caller = std::this_thread::get_id();
    g_opened_elsewhere.store(0);
    open_pool_begin(pool);
    for (uint32_t i = 0; i < kDatagrams; ++i) {
        OpenJob *job = open_pool_add(pool);
        job->d = g_buffers[i];
        job->size = 44;
        job->counter = i + 1;
    }
    open_pool_publish(pool);
    for (uint32_t i = 0; i < kDatagrams; ++i)
        EXPECT_EQ(open_pool_finish(pool, *open_pool_take(pool, g_buffers[i])), (i + 1) % 3 != 0);
    EXPECT_EQ(pool.started, 0u);
    EXPECT_EQ(g_opened_elsewhere.load(), 0);
    open_pool_stop(pool);
}

} // namespace
