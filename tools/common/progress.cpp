/*
 * Formats transfer figures and shows them on standard error. progress_start must run first,
 * because elapsed time and the average rate are counted from its start_us. After that
 * progress_update may be called as often as the caller likes, as it limits its own redraws, and
 * progress_finish prints the closing line.
 */
#include "progress.h"
#include "system.h"

#include <cstdio>
#include <ctime>

namespace tools {

namespace {

constexpr uint64_t kRedrawUs = 250000;

std::string progress_text(const Progress &p, const ProgressFigures &f) {
    // The rate is the average since the start, over both directions together, not the current
    // speed.
    uint64_t elapsed = monotonic_us() - p.start_us;
    uint64_t moved = f.sent_bytes + f.received_bytes;
    char line[256];
    std::snprintf(line, sizeof line,
                  "sent %s  received %s  %s  unacked %s  unread %s  %llu.%01llu s",
                  format_bytes(f.sent_bytes).c_str(), format_bytes(f.received_bytes).c_str(),
                  format_rate(moved, elapsed).c_str(), format_bytes(f.unacked_bytes).c_str(),
                  format_bytes(f.unread_bytes).c_str(),
                  static_cast<unsigned long long>(elapsed / 1000000),
                  static_cast<unsigned long long>(elapsed / 100000 % 10));
    return line;
}

} // namespace

uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string format_bytes(uint64_t bytes) {
    static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    unsigned unit = 0;
    // Integer steps cut the value instead of rounding: 1536 bytes give 15360 tenths, one division
    // by 1024 leaves 15, and the result is "1.5 KiB". The loop stops at TiB, so larger amounts
    // just get more digits.
    uint64_t scaled10 = bytes * 10; // tenths, for one decimal
    while (scaled10 >= 10240 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        scaled10 /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(scaled10 / 10),
                  static_cast<unsigned long long>(scaled10 % 10), kUnits[unit]);
    return text;
}

std::string format_rate(uint64_t bytes, uint64_t us) {
    // No time has passed yet, so there is no rate to divide out.
    if (us == 0) return "- MiB/s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB/s",
                  static_cast<double>(bytes) / (1024.0 * 1024.0) / (static_cast<double>(us) / 1e6));
    return text;
}

void progress_start(Progress &p) {
    p.live = stderr_is_terminal();
    p.start_us = monotonic_us();
    p.last_draw_us = 0;
    p.drawn = false;
}

void progress_update(Progress &p, const ProgressFigures &f) {
    if (!p.live) return;
    uint64_t now = monotonic_us();
    // Testing drawn first lets the first update show at once; later ones wait 250000 us, about
    // four redraws a second.
    if (p.drawn && now - p.last_draw_us < kRedrawUs) return;
    p.last_draw_us = now;
    p.drawn = true;
    // Return to column one and erase to the line's end, so a shorter text leaves no rest of the
    // longer one. Without a newline the output needs the explicit flush.
    std::fprintf(stderr, "\r\033[K%s", progress_text(p, f).c_str());
    std::fflush(stderr);
}

void progress_finish(Progress &p, const ProgressFigures &f, const char *label) {
    // Wipes the live line so that the summary takes its place.
    if (p.live && p.drawn) std::fprintf(stderr, "\r\033[K");
    std::fprintf(stderr, "%s: %s\n", label, progress_text(p, f).c_str());
    std::fflush(stderr);
    p.drawn = false;
}

} // namespace tools
