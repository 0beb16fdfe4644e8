// Opening a receive batch's sealed datagrams on several threads. Opening
// costs about as much as everything else the receive thread does with a
// datagram, so it is shared out: the receive thread lists the batch's
// sealed datagrams as jobs (each with the key its epoch needs, copied),
// kOpenHelpers helper threads open them in place from the front (each
// taking the next job not yet handed out), and the receive thread,
// handling the batch in arrival order, takes a job itself when no helper
// has got to it yet; while a helper finishes one, it delivers what it has,
// or opens jobs from the back. A job is only the tag check and the
// decryption; what else decides a datagram's fate (replay window, key
// epochs) stays with the receive thread, in order.
//
// One helper was not enough: on a clean link the opening of a bulk
// transfer's datagrams kept it busy while the receive thread waited for it,
// and the datagrams piled up in the socket's receive queue (the round trip
// grew with them). A second one halves that wait.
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
// Below this many jobs the receive thread opens a batch alone.
constexpr uint32_t kOpenShareMinJobs = 4;
constexpr uint32_t kOpenJobsMax = kRecvBatch > kRecvCoalescedBatch * kNetMaxCoalesced
                                      ? kRecvBatch
                                      : kRecvCoalescedBatch * kNetMaxCoalesced;
// How long the helper waits for the next batch before it sleeps. Short:
// during a transfer the batches come a few hundred microseconds apart, and
// a longer watch kept a core busy for little gain (a protected bulk run
// used 0.4 of a core less with 20 than with 200, at the same rate).
constexpr uint64_t kOpenSpinUs = 20;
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
    // Receive thread: the batch's jobs in arrival order, the next one it
    // has not yet consumed, and one beyond the last it may still open
    // itself while it waits for the helper.
    OpenJob jobs[kOpenJobsMax];
    uint32_t count = 0;
    uint32_t consumed = 0;
    uint32_t back = 0;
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
// Whether the job of datagram d is still being opened by a helper.
bool open_pool_busy(OpenPool &p, const char *d);
// Opens the job unless a helper did (or waits for it, opening others
// from the back meanwhile); true = it opened.
bool open_pool_finish(OpenPool &p, OpenJob &job);
// Ends the helpers (the receive thread's end).
void open_pool_stop(OpenPool &p);

} // namespace mesk

#endif
