// The two roles of a measurement over one session. The client opens the
// control channel, sends the request, opens the data channels, starts the
// clock with "go", takes a sample of every direction once a second and
// stops the clock when every stream has ended (its own streams done and the
// server's report read). The server follows, and sends a tick a second with
// the figures of its sending channels, which only it can query. Both roles
// run the same code whether the peers share a process (an in-process pair)
// or not (UDP).
#ifndef SORV_PERF_PEER_H
#define SORV_PERF_PEER_H

#include "perf_wire.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace perf {

// One direction over one interval (or the whole run): bytes moved (forward:
// acknowledged to the client; reverse: read by the client) and the sending
// side's figures at its end.
struct DirectionSample {
    bool reverse = false;
    uint64_t bytes = 0;
    uint64_t retransmitted = 0;
    uint32_t cwnd = 0;
    uint32_t srtt_us = 0;
};

struct PingSample {
    uint64_t count = 0;
    uint32_t median_us = 0, p99_us = 0, max_us = 0;
};

struct IntervalSample {
    uint64_t start_us = 0, end_us = 0; // since "go"
    std::vector<DirectionSample> directions;
    PingSample ping;
};

struct ClientOutcome {
    int32_t error = 0;     // 0, or the code that ended the run
    std::string stage;     // what the client was doing when it ended
    std::vector<StreamResult> sent;     // per forward stream
    std::vector<StreamResult> received; // per reverse stream
    RunReport server;
    int32_t ping_error = 0;
    std::vector<uint32_t> ping_rtt_us;
    std::vector<IntervalSample> intervals;
    MeskCounters counters{}; // client session's datagrams during the transfer
    uint64_t elapsed_us = 0; // from "go" to the last stream delivered
    uint64_t cpu_us = 0;     // client process CPU time over the same span
    uint64_t create_us = 0;  // the control channel's Sorv_Create, the server already waiting in its own
};

struct ServerOutcome {
    int32_t error = 0;
    std::string stage;
    RunRequest request;
    RunReport report;
};

// How far a run is, about ten times a second.
struct RunProgress {
    uint64_t elapsed_us = 0;
    uint64_t bytes = 0; // moved in every direction (ping: bytes echoed)
};

struct ClientHooks {
    std::function<void(const RunProgress &)> progress;
    std::function<void(const IntervalSample &)> interval; // once a second, and the last part
};

void run_client(int32_t sid, const RunRequest &request, const ClientHooks &hooks,
                const std::atomic<bool> &stop, ClientOutcome &out);
void run_server(int32_t sid, ServerOutcome &out);

// Median, 99th percentile and maximum of round trips.
PingSample ping_summary(std::vector<uint32_t> rtt_us);

// CPU time of this process (user + system), microseconds.
uint64_t process_cpu_us();

} // namespace perf

#endif
