// The two roles of a measurement over one session. The client opens the
// control channel, sends the request, opens the data channels, starts the
// clock with "go" and stops it when every stream has been delivered (its
// own receptions done and the server's report read). The server follows.
// Both roles run the same code whether the peers share a process (an
// in-process pair) or not (UDP).
#ifndef SORV_PERF_PEER_H
#define SORV_PERF_PEER_H

#include "perf_wire.h"
#include "progress.h"

#include <functional>
#include <string>

namespace perf {

struct ClientOutcome {
    int32_t error = 0;     // 0, or the code that ended the run
    std::string stage;     // what the client was doing when it ended
    std::vector<StreamResult> sent;     // per data channel, client to server
    std::vector<StreamResult> received; // per data channel, server to client
    RunReport server;
    MeskCounters counters{}; // client session's datagrams during the transfer
    uint64_t elapsed_us = 0; // from "go" to the last stream delivered
    uint64_t cpu_us = 0;     // client process CPU time over the same span
};

struct ServerOutcome {
    int32_t error = 0;
    std::string stage;
    RunRequest request;
    RunReport report;
};

// Called about ten times a second while the streams run.
using ProgressHook = std::function<void(const tools::ProgressFigures &)>;

void run_client(int32_t sid, const RunRequest &request, const ProgressHook &hook,
                ClientOutcome &out);
void run_server(int32_t sid, ServerOutcome &out);

// CPU time of this process (user + system), microseconds.
uint64_t process_cpu_us();

} // namespace perf

#endif
