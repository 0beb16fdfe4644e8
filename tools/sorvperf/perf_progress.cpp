/*
 * Turns a request into a meter, then draws or prints a progress line from it as figures arrive.
 * The meter carries the state between calls: the run's planned end, fixed at the start, the time
 * of the last output, and whether a live line is on the screen. Call progress_clear before writing
 * other output to the terminal, or the two run together.
 */
#include "perf_progress.h"

#include "progress.h"
#include "system.h"

#include <algorithm>
#include <cstdio>

namespace perf {

namespace {

constexpr uint64_t kRedrawUs = 250000;
constexpr uint64_t kPlainLineUs = 1000000;

// Share done in thousandths, or -1 when the run has no known end.
int64_t share_done(const ProgressMeter &m, const RunProgress &p) {
    // Capped at 1000, since the elapsed time can pass the planned end; 4 s of 10 s gives 400.
    if (m.duration_us) return static_cast<int64_t>(std::min<uint64_t>(1000, p.elapsed_us * 1000 / m.duration_us));
    if (m.total_bytes) return static_cast<int64_t>(std::min<uint64_t>(1000, p.bytes * 1000 / m.total_bytes));
    return -1;
}

// Microseconds left: the time's rest, or the amount's rest at the rate so far.
uint64_t time_left_us(const ProgressMeter &m, const RunProgress &p, int64_t share) {
    if (m.duration_us) return m.duration_us > p.elapsed_us ? m.duration_us - p.elapsed_us : 0;
    if (share <= 0) return 0;
    // Assumes the average rate so far: 2 s spent on a share of 400 leaves 2 * 600 / 400 = 3 s.
    return p.elapsed_us * static_cast<uint64_t>(1000 - share) / static_cast<uint64_t>(share);
}

} // namespace

ProgressMeter progress_meter(const RunRequest &req) {
    ProgressMeter m;
    m.live = tools::stderr_is_terminal();
    if (req.amount) {
        const uint64_t ways = req.direction == Direction::Both && req.kind == RunKind::Bulk ? 2 : 1;
        m.total_bytes = req.amount * ways;
    } else {
        m.duration_us = uint64_t{req.duration_ms} * 1000;
    }
    return m;
}

std::string progress_line(const ProgressMeter &m, const RunProgress &p) {
    std::string line = "sorvperf: " + tools::format_bytes(p.bytes) + "  " + tools::format_rate(p.bytes, p.elapsed_us);
    const int64_t share = share_done(m, p);
    char text[96];
    std::snprintf(text, sizeof text, "  %.1f s", static_cast<double>(p.elapsed_us) / 1e6);
    line += text;
    if (share < 0) return line;
    const bool estimated = m.duration_us == 0;
    if (estimated && share == 0) return line + "  0% done";
    std::snprintf(text, sizeof text, "  %lld%% done, %s%.1f s left", static_cast<long long>(share / 10),
                  estimated ? "about " : "", static_cast<double>(time_left_us(m, p, share)) / 1e6);
    return line + text;
}

void progress_show(ProgressMeter &m, const RunProgress &p) {
    const uint64_t now = tools::monotonic_us();
    // A last_us of 0 means no call has been recorded yet, so the first one is not held back here.
    if (m.last_us && now - m.last_us < (m.live ? kRedrawUs : kPlainLineUs)) return;
    if (!m.last_us && !m.live) {
        m.last_us = now; // the first plain line after a second, not at once
        return;
    }
    m.last_us = now;
    if (m.live) {
        // The carriage return goes back to the line's start and the escape sequence erases to its
        // end, so a shorter line leaves no tail of a longer one.
        std::fprintf(stderr, "\r\033[K%s", progress_line(m, p).c_str());
        m.drawn = true;
    } else {
        std::fprintf(stderr, "%s\n", progress_line(m, p).c_str());
    }
    std::fflush(stderr);
}

void progress_clear(ProgressMeter &m) {
    if (!m.live || !m.drawn) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m.drawn = false;
}

} // namespace perf
