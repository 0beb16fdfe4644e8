// The opening helpers and their handover with the receive thread. Closing
// a batch and a helper's entry pair up like this: the receive thread makes
// the generation even, then waits until no helper is inside; a helper
// counts itself inside, then reads the generation. Either the helper sees
// the batch closed, or the receive thread sees it inside and waits.
#include "udp_protect_pool.h"

namespace mesk {
namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool open_for(uint64_t generation, uint64_t seen) { return (generation & 1) && generation != seen; }

// Helper: the published jobs from the front, those the receive thread has
// not taken.
void work(OpenPool &p) {
    const uint32_t n = p.published.load(std::memory_order_relaxed);
    for (uint32_t i = p.next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = p.next.fetch_add(1, std::memory_order_relaxed)) {
        OpenJob &job = p.jobs[i];
        OpenJobState free = OpenJobState::Free;
        if (!job.state.compare_exchange_strong(free, OpenJobState::Taken, std::memory_order_acquire)) continue;
        job.state.store(p.open(job) ? OpenJobState::Opened : OpenJobState::Failed, std::memory_order_release);
    }
}

// Helper: one look at the batch; true when it had one to work on.
bool visit(OpenPool &p, uint64_t *seen) {
    p.inside.fetch_add(1);
    const uint64_t g = p.generation.load();
    const bool fresh = open_for(g, *seen);
    if (fresh) {
        work(p);
        *seen = g;
    }
    p.inside.fetch_sub(1, std::memory_order_release);
    return fresh;
}

// Helper: sleeps until a batch it has not seen opens, or the pool stops.
void sleep_until_batch(OpenPool &p, uint64_t seen) {
    std::unique_lock lock(p.mu);
    p.sleeping.fetch_add(1);
    p.wake.wait(lock, [&] { return p.stop.load() || open_for(p.generation.load(), seen); });
    p.sleeping.fetch_sub(1);
}

void *helper_main(void *arg) {
    OpenPool &p = *static_cast<OpenPool *>(arg);
    os_thread_set_name("mesk_udp_open");
    uint64_t seen = 0, last_work_us = os_now_us();
    while (!p.stop.load(std::memory_order_relaxed)) {
        if (visit(p, &seen)) {
            last_work_us = os_now_us();
            continue;
        }
        for (int i = 0; i < 32; ++i) relax();
        if (os_now_us() - last_work_us < kOpenSpinUs) continue;
        sleep_until_batch(p, seen);
        last_work_us = os_now_us();
    }
    return nullptr;
}

void close_batch(OpenPool &p) {
    if (p.generation.load(std::memory_order_relaxed) & 1) p.generation.fetch_add(1);
    while (p.inside.load(std::memory_order_acquire) != 0) relax();
}

// Receive thread: opens the job itself unless a helper has taken it.
bool claim(OpenPool &p, OpenJob &job) {
    OpenJobState free = OpenJobState::Free;
    if (!job.state.compare_exchange_strong(free, OpenJobState::Taken, std::memory_order_acquire)) return false;
    job.state.store(p.open(job) ? OpenJobState::Opened : OpenJobState::Failed, std::memory_order_relaxed);
    return true;
}

// A helper is in the batch, which is open to them (a helper also passes
// through, briefly, to look at a batch that is not). Helpers take jobs in
// order and never pass a free one, so a free job is reached by the helper
// at work on the batch: the caller leaves it to them and goes on with its
// own work as they finish, instead of opening a share of the batch itself.
bool helpers_at_work(const OpenPool &p) {
    return (p.generation.load(std::memory_order_relaxed) & 1) && p.inside.load(std::memory_order_relaxed) != 0;
}

size_t job_bytes(const OpenPool &p) {
    size_t bytes = 0;
    for (uint32_t i = 0; i < p.count; ++i) bytes += p.jobs[i].size;
    return bytes;
}

// The job of datagram d, skipping those of datagrams handled without one.
OpenJob *job_of(OpenPool &p, const char *d) {
    while (p.consumed < p.count && p.jobs[p.consumed].d < d) ++p.consumed;
    return p.consumed < p.count && p.jobs[p.consumed].d == d ? &p.jobs[p.consumed] : nullptr;
}

} // namespace

void open_pool_begin(OpenPool &p) {
    close_batch(p);
    p.count = 0;
    p.consumed = 0;
    p.back = 0;
    p.helpers_lagging = false;
}

OpenJob *open_pool_add(OpenPool &p) {
    if (p.count == kOpenJobsMax) return nullptr;
    OpenJob &job = p.jobs[p.count++];
    job.state.store(OpenJobState::Free, std::memory_order_relaxed);
    return &job;
}

namespace {

// Starts the helpers, once; false when none runs (the receive thread then
// opens everything itself).
bool start_helpers(OpenPool &p) {
    if (!p.start_tried) {
        p.start_tried = true;
        const uint32_t wanted = p.helpers_wanted < kOpenHelpers ? p.helpers_wanted : kOpenHelpers;
        while (p.started < wanted && os_thread_start(&p.helpers[p.started], helper_main, &p)) ++p.started;
    }
    return p.started > 0;
}

} // namespace

void open_pool_unadd(OpenPool &p) { --p.count; }

void open_pool_publish(OpenPool &p) {
    if (p.count < kOpenShareMinJobs || job_bytes(p) < kOpenShareMinBytes) return;
    if (!start_helpers(p)) return;
    p.next.store(0, std::memory_order_relaxed);
    p.published.store(p.count, std::memory_order_relaxed);
    p.back = p.count;
    p.generation.fetch_add(1);
    if (p.sleeping.load()) {
        std::lock_guard lock(p.mu);
        p.wake.notify_all();
    }
}

OpenJob *open_pool_take(OpenPool &p, const char *d) {
    OpenJob *job = job_of(p, d);
    if (job) ++p.consumed;
    return job;
}

bool open_pool_busy(OpenPool &p, const char *d) {
    const OpenJob *job = job_of(p, d);
    if (!job) return false;
    const OpenJobState s = job->state.load(std::memory_order_relaxed);
    return s == OpenJobState::Taken || (s == OpenJobState::Free && helpers_at_work(p));
}

namespace {

// While it waits for the helpers, the caller takes a free job from the far
// end of the batch, where they come last: the wait becomes work, and the
// helpers, taking jobs from the front, never wait for it.
bool claim_from_back(OpenPool &p, const OpenJob &waiting_for) {
    while (p.back > p.consumed && &p.jobs[p.back - 1] != &waiting_for) {
        OpenJob &job = p.jobs[--p.back];
        if (claim(p, job)) return true;
    }
    return false;
}

} // namespace

bool open_pool_finish(OpenPool &p, OpenJob &job) {
    for (uint32_t waited = 0;; ++waited) {
        const OpenJobState s = job.state.load(std::memory_order_acquire);
        if (s == OpenJobState::Opened || s == OpenJobState::Failed) return s == OpenJobState::Opened;
        if (s == OpenJobState::Free) {
            // A helper that lost its core holds the batch up only once.
            if (waited == kOpenLeaveSpins) p.helpers_lagging = true;
            if (p.helpers_lagging || !helpers_at_work(p)) {
                claim(p, job);
                continue;
            }
        }
        if (claim_from_back(p, job)) continue;
        relax();
    }
}

void open_pool_stop(OpenPool &p) {
    close_batch(p);
    if (!p.started) return;
    {
        std::lock_guard lock(p.mu);
        p.stop.store(true);
        p.wake.notify_all();
    }
    for (uint32_t i = 0; i < p.started; ++i) os_thread_join(p.helpers[i]);
    p.started = 0;
    p.start_tried = false;
}

} // namespace mesk
