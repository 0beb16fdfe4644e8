// The result of a measurement, derived from both peers' outcomes: what was
// verified, how long it took, what each direction moved and what its
// sending channels reported (Sorv_Get_Channel_Stats), the interval lines,
// and its text and JSON forms. A run counts as verified only when every
// stream arrived whole with the sender's hash (a ping run: every echo
// matched).
#ifndef SORV_PERF_RESULT_H
#define SORV_PERF_RESULT_H

#include "perf_peer.h"

#include <string>

namespace perf {

// One direction over the whole run.
struct DirectionTotal {
    bool reverse = false;
    uint64_t bytes = 0;     // verified at the receiver
    SenderFigures sender{}; // summed over its channels, at their end
};

struct RunResult {
    std::string mode; // "in-process", "udp" or "udp-remote"
    RunRequest request;
    bool verified = false;
    uint64_t verified_bytes = 0; // all directions
    uint64_t elapsed_us = 0;
    uint64_t cpu_us = 0;         // both peers
    uint64_t create_us = 0;      // the client's Sorv_Create of the control channel
    std::vector<DirectionTotal> directions;
    std::vector<IntervalSample> intervals;
    PingSample ping;
    uint64_t client_lost = 0; // the client's datagrams dropped by the impairment
    uint64_t server_lost = 0; // the server's
    std::vector<std::string> problems; // why the run is not verified
};

// Combines the outcomes; add_server_cpu when the server ran in another process.
RunResult make_result(const std::string &mode, const RunRequest &req, const ClientOutcome &client,
                      bool add_server_cpu);

// The heading printed before the interval lines; its second line says what
// the impairment leaves of the link.
std::string run_heading(const std::string &mode, const RunRequest &req, const std::string &impairment_note);
std::string interval_text(const RunRequest &req, const IntervalSample &s);
// The summary; the link line names what the link was made to keep.
std::string result_text(const RunResult &r, const std::string &impairment_note);
// The whole run as one JSON document on one line.
std::string result_json(const RunResult &r, const std::string &impairment_note);

} // namespace perf

#endif
