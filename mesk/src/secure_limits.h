// Handshakes per second a listener takes on, per source address and in
// total. Only handshakes whose cookie proved the address are counted, so a
// spoofed flood neither fills the table nor uses up a real client's share.
// The counts restart each second (a fixed window: simple, and a burst of at
// most twice the limit across a boundary is acceptable here). Belongs to
// the listener's receive thread.
#ifndef MESK_SECURE_LIMITS_H
#define MESK_SECURE_LIMITS_H

#include <cstdint>
#include <string>
#include <unordered_map>

namespace mesk {

struct HandshakeLimits {
    uint32_t per_source_per_sec = 0; // 0 = no limit
    uint32_t total_per_sec = 0;
    uint64_t window_start_us = 0;
    uint32_t total_in_window = 0;
    // Sources that started a handshake this second (at most total_per_sec;
    // none kept without a per-source limit).
    std::unordered_map<std::string, uint32_t> per_source;
};

// Counts a handshake from `source` (address bytes without the port); false
// when a limit is reached (nothing counted then).
bool limits_admit(HandshakeLimits &l, const std::string &source, uint64_t now_us);
// When the current window ends (its counts start again).
uint64_t limits_window_end_us(const HandshakeLimits &l);

} // namespace mesk

#endif
