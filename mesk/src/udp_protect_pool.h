// Opening a receive batch's sealed datagrams on several threads. Opening
// costs about as much as everything else the receive thread does with a
// datagram, so it is handed out: the receive thread lists the batch's
// sealed datagrams as jobs (each with the key its epoch needs, copied),
// kOpenHelpers helper threads open them in place from the front (each
// taking the next job not yet handed out), and the receive thread, handling
// the batch in arrival order, delivers each datagram as its job is done.
// While a helper is at work on the batch the receive thread leaves every
// job to the helpers, who together open faster than it delivers, and
// spends its own time on delivery alone; it opens a job itself only when no
// helper is in the batch (they sleep, or never started), or, while it waits
// for one, a free job from the batch's far end, which the helpers reach
// last. A job is only the tag check and the decryption; what else decides
// a datagram's fate (replay window, key epochs) stays with the receive
// thread, in order. The send thread shares its batches' sealing the same
// way.
//
// One helper was not enough: on a clean link the opening of a bulk
// transfer's datagrams kept it busy while the receive thread waited for it,
// and the datagrams piled up in the socket's receive queue (the round trip
// grew with them). Nor was sharing the jobs with the receive thread: its
// share of the cipher (a third) was what then held the rate.
//
// The helpers start with the first batch large enough to share, spin a
// short while for the next one, then sleep; smaller batches never wake
// them, so a quiet endpoint costs nothing.
//
// Threads: the receive thread alone writes the jobs, and only while the
// batch is closed to the helpers (generation even, no helper inside); a
// job's state is the handover, each side claiming it by compare-exchange.
#ifndef MESK_UDP_PROTECT_POOL_H
#define MESK_UDP_PROTECT_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net.h"
#include "os.h"
#include "udp.h"

namespace mesk {

constexpr size_t kOpenKeyBytes = 32;
// Below this many jobs, or this many bytes in all, the caller opens (or
// seals) a batch alone: the cipher's cost is mostly by the byte, and a
// batch of acknowledgements (tens of bytes each) costs less than waking a
// helper for it.
constexpr uint32_t kOpenShareMinJobs = 4;
constexpr size_t kOpenShareMinBytes = 8192;
constexpr uint32_t kOpenJobsMax = kRecvBatch > kRecvCoalescedBatch * kNetMaxCoalesced
                                      ? kRecvBatch
                                      : kRecvCoalescedBatch * kNetMaxCoalesced;
// How long the helper waits for the next batch before it sleeps. Short:
// during a transfer the batches come a few hundred microseconds apart, and
// a longer watch kept a core busy for little gain (a protected bulk run
// used 0.4 of a core less with 20 than with 200, at the same rate).
constexpr uint64_t kOpenSpinUs = 20;
// How long the caller leaves a free job to a helper at work on the batch
// before it opens the rest of the batch's free jobs itself (a helper that
// lost its core), in spins.
constexpr uint32_t kOpenLeaveSpins = 1024;
// Helper threads of one endpoint.
constexpr uint32_t kOpenHelpers = 2;

enum class OpenJobState : uint8_t { Free, Taken, Opened, Failed };

struct OpenJob {
    char *d = nullptr; // the sealed datagram, opened in place
    uint32_t size = 0;
    uint64_t counter = 0;
    uint8_t key[kOpenKeyBytes] = {};
    std::atomic<OpenJobState> state{OpenJobState::Free};
};

// The tag check and decryption of one job (true: it opened).
using OpenJobFn = bool (*)(OpenJob &job);

struct OpenPool {
    OpenJobFn open = nullptr;
    // Receive thread: the batch's jobs in arrival order and the next one it
    // has not yet consumed.
    OpenJob jobs[kOpenJobsMax];
    uint32_t count = 0;
    uint32_t consumed = 0;
    uint32_t back = 0; // jobs from here on were tried from the back while waiting
    bool helpers_lagging = false; // waited too long on this batch: opens free jobs itself
    // Shared with the helper:
    std::atomic<uint32_t> next{0};       // the next job a helper takes
    std::atomic<uint32_t> published{0};  // jobs the helpers may take
    std::atomic<uint64_t> generation{0}; // odd while a batch is open to the helpers
    std::atomic<uint32_t> inside{0};     // helpers working on a batch
    std::atomic<uint32_t> sleeping{0};   // helpers asleep (or about to be)
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable wake;
    OsThread helpers[kOpenHelpers];
    uint32_t helpers_wanted = kOpenHelpers;
    uint32_t started = 0;     // helpers running (receive thread)
    bool start_tried = false; // they were started (or refused)
};

// Receive thread. A new batch: waits for the helper to leave the last one,
// then starts an empty list.
void open_pool_begin(OpenPool &p);
// The next job to fill (d, size, counter, key), or null when the list is full.
OpenJob *open_pool_add(OpenPool &p);
// Takes back the job open_pool_add gave last (it was not to be opened).
void open_pool_unadd(OpenPool &p);
// The list is complete: shared with the helpers when long enough.
void open_pool_publish(OpenPool &p);
// The job of datagram d (the jobs are consumed in arrival order), or null.
OpenJob *open_pool_take(OpenPool &p, const char *d);
// Whether the job of datagram d is still with the helpers.
bool open_pool_busy(OpenPool &p, const char *d);
// Waits for a helper to open the job, or opens it when none is at work on
// the batch; true = it opened.
bool open_pool_finish(OpenPool &p, OpenJob &job);
// Ends the helpers (the receive thread's end).
void open_pool_stop(OpenPool &p);

} // namespace mesk

#endif
