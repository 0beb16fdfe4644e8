// sorvperf's progress line on standard error: bytes moved, the rate so far
// and, when the run has a known end (a time, or an amount), the share done
// and the time left. On a terminal it is redrawn in place a few times a
// second and cleared before each interval line; otherwise it is printed as
// a line of its own once a second, so that a slow run never looks hung.
#ifndef SORV_PERF_PROGRESS_H
#define SORV_PERF_PROGRESS_H

#include "perf_peer.h"

#include <string>

namespace perf {

struct ProgressMeter {
    bool live = false;      // standard error is a terminal
    bool drawn = false;     // a live line is on the screen
    uint64_t last_us = 0;   // when the line was last drawn or printed
    uint64_t total_bytes = 0;  // an amount-bound run: bytes in every direction; else 0
    uint64_t duration_us = 0;  // a time-bound run: its length; else 0
};

ProgressMeter progress_meter(const RunRequest &req);
// The line for the figures: "12.0 MiB  80.1 MiB/s  40% done, 3.0 s left".
std::string progress_line(const ProgressMeter &m, const RunProgress &p);
void progress_show(ProgressMeter &m, const RunProgress &p);
// Removes a live line before other output.
void progress_clear(ProgressMeter &m);

} // namespace perf

#endif
