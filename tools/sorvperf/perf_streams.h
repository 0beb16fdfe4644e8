// The ends of the measured streams. A bulk sender writes a seeded pattern
// and hashes what it wrote until its share is written, its time is up or it
// is told to stop; then it waits for the last acknowledgement, notes the
// channel's figures and closes the channel gracefully. The receiver reads
// and hashes until that close ends the stream. Comparing the two results
// verifies the stream. A ping client writes 64-byte messages, each flushed,
// and times the echo of each; the echoing side writes back what it reads.
#ifndef SORV_PERF_STREAMS_H
#define SORV_PERF_STREAMS_H

#include "perf_wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sorv.h>

namespace perf {

constexpr size_t kPingMessage = 64;

// Seed of the pattern of stream index (0-based) in one direction.
uint64_t stream_seed(uint64_t data_seed, uint32_t index, bool reverse);
// Bytes carried by stream index when the run has an amount (else 0: no limit).
uint64_t stream_share(uint64_t amount, uint32_t channels, uint32_t index);

// Whether a send-buffer limit as Sorv_Set_Max_SendBuffer_Size takes it
// leaves the backlog unbounded (0, or negative other than -1).
bool send_limit_removed(int32_t send_buffer);

// When a sending stream ends: its share (0: none), its deadline on the
// monotonic clock (0: none), and a stop the run may set. A time-bound
// stream whose channel has no send-buffer limit bounds its own backlog.
struct StreamEnd {
    uint64_t share = 0;
    uint64_t deadline_us = 0;
    const std::atomic<bool> *stop = nullptr;
    bool limit_removed = false;
};

// The figures of the channel's sending side; false when the query failed.
bool sender_figures(int32_t id, SenderFigures &out);
void add_figures(SenderFigures &sum, const SenderFigures &one, uint32_t &with_rtt);

StreamResult send_stream(int32_t id, int32_t sid, uint64_t seed, const StreamEnd &end, size_t piece,
                         std::atomic<uint64_t> &moved);
StreamResult receive_stream(int32_t id, int32_t sid, std::atomic<uint64_t> &moved);

// Round trips in microseconds, in the order measured.
struct PingLog {
    std::mutex mu;
    std::vector<uint32_t> rtt_us;
};
// Pings until the end; then closes the channel. error as in StreamResult.
int32_t ping_stream(int32_t id, int32_t sid, const StreamEnd &end, PingLog &log);
// Echoes until the peer closes; returns the messages' worth echoed.
int32_t echo_stream(int32_t id, int32_t sid, uint64_t &echoed);

} // namespace perf

#endif
