// The progress line of the tools on standard error: on a terminal it is
// redrawn in place (at most a few times a second); otherwise nothing is
// printed until the final summary line.
#ifndef SORV_TOOLS_PROGRESS_H
#define SORV_TOOLS_PROGRESS_H

#include <cstdint>
#include <string>

namespace tools {

struct ProgressFigures {
    uint64_t sent_bytes = 0;     // accepted by Sorv_Write
    uint64_t received_bytes = 0; // returned by Sorv_Read
    uint64_t unacked_bytes = 0;  // from the status query
    uint64_t unread_bytes = 0;
};

struct Progress {
    bool live = false;       // standard error is a terminal
    uint64_t start_us = 0;   // monotonic clock at progress_start
    uint64_t last_draw_us = 0;
    bool drawn = false;      // a live line is on the screen
};

uint64_t monotonic_us();

// "12.0 MiB", "512 B".
std::string format_bytes(uint64_t bytes);
// "123.4 MiB/s" for bytes over us microseconds.
std::string format_rate(uint64_t bytes, uint64_t us);

void progress_start(Progress &p);
// Redraws the live line when due; does nothing when not live.
void progress_update(Progress &p, const ProgressFigures &f);
// Ends a live line, or prints the summary when not live; label starts it.
void progress_finish(Progress &p, const ProgressFigures &f, const char *label);

} // namespace tools

#endif
