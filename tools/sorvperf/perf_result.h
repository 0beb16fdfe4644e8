// The result of a measurement, derived from both peers' outcomes: what was
// verified, how long it took, what the link did, and its text and JSON
// forms. A run counts as verified only when every stream arrived whole with
// the sender's hash.
#ifndef SORV_PERF_RESULT_H
#define SORV_PERF_RESULT_H

#include "perf_peer.h"

#include <string>

namespace perf {

struct RunResult {
    std::string mode;           // "in-process", "udp" or "udp-remote"
    RunRequest request;
    bool verified = false;
    uint64_t verified_bytes = 0; // bytes delivered whole, all directions
    uint64_t elapsed_us = 0;
    uint64_t cpu_us = 0;         // both peers
    uint64_t data_packets = 0;   // packets the client's data needed (one way only)
    uint64_t client_written = 0; // datagrams the client's session sent during the transfer
    uint64_t client_lost = 0;    // of those, dropped by the impairment
    uint64_t server_lost = 0;    // the server's datagrams (acknowledgements) dropped
    int64_t retransmitted = -1;  // written beyond the data packets; -1 when both ways
    int32_t window = -1;         // final congestion window of the first data channel
    std::vector<std::string> problems; // why the run is not verified
};

// Combines the outcomes; add_server_cpu when the server ran in another process.
RunResult make_result(const std::string &mode, const RunRequest &req, const ClientOutcome &client,
                      bool add_server_cpu);

std::string result_text(const RunResult &r);
std::string result_json(const RunResult &r);

} // namespace perf

#endif
