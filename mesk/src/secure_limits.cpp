/*
 * Admits handshakes against two counts that restart with the first call made a second or more
 * after the window began. Both limits are tested before either count is raised, so a refusal uses
 * up nothing.
 */
#include "secure_limits.h"

namespace mesk {
namespace {

constexpr uint64_t kWindowUs = 1000000;

} // namespace

uint64_t limits_window_end_us(const HandshakeLimits &l) { return l.window_start_us + kWindowUs; }

bool limits_admit(HandshakeLimits &l, const std::string &source, uint64_t now_us) {
    if (now_us - l.window_start_us >= kWindowUs) {
        l.window_start_us = now_us;
        l.total_in_window = 0;
        l.per_source.clear();
    }
    if (l.total_per_sec && l.total_in_window >= l.total_per_sec) return false;
    if (!l.per_source_per_sec) {
        ++l.total_in_window;
        return true;
    }
    auto it = l.per_source.find(source);
    const uint32_t seen = it == l.per_source.end() ? 0 : it->second;
    // With a limit of 2, a source's third attempt finds seen = 2 and is refused.
    if (seen >= l.per_source_per_sec) return false;
    ++l.total_in_window;
    l.per_source[source] = seen + 1;
    return true;
}

} // namespace mesk
