// The in-process backend: two sessions joined by two lanes. Lane 0 carries
// what session 0 writes to session 1, lane 1 the other direction; one pump
// serves both.
#include <new>

#include "link.h"
#include "pair.h"

namespace mesk {

// A write copies its bytes into the writer's out lane under the pump's mutex and wakes the link;
// the same lane is the peer's in lane. Creation wires both sessions, registers them, then starts
// the link, and ends it if either later step fails. The ids are stored only after everything
// succeeded.
int32_t pair_create(int32_t *sid_a, int32_t *sid_b) {
    std::shared_ptr<Link> link(new (std::nothrow) Link);
    if (!link) return MESK_ERR_NO_RESOURCES;
    link->backend = Backend::Pair;
    link->session_count = 2;
    link->write = pair_write;
    for (int i = 0; i < 2; ++i) {
        Session &s = link->sessions[i];
        s.link = link.get();
        s.out = &link->lanes[i];
        s.in = &link->lanes[1 - i];
        link->lane_dest[i] = &link->sessions[1 - i];
        link->sinks[i] = deliver_to_callbacks;
        link->run_sinks[i] = deliver_run_to_callbacks;
    }
    for (Session &s : link->sessions) {
        if (int32_t rc = registry_add(link, s); rc < 0) {
            link_end(link);
            return rc;
        }
    }
    if (int32_t rc = link_start(link); rc < 0) {
        link_end(link);
        return rc;
    }
    *sid_a = link->sessions[0].sid;
    *sid_b = link->sessions[1].sid;
    return 0;
}

int32_t pair_write(const SessionRef &ref, uint8_t channel, std::span<const char> bytes) {
    Session &s = *ref.s;
    Link &link = *ref.link;
    // Held across both checks and the push, so writes from either session take turns.
    std::lock_guard lock(link.pump.mu);
    // Tested before the state, so a stopping pair reports an unknown session even if its state is
    // no longer open.
    if (link.pump.stop.load(std::memory_order_relaxed)) return MESK_ERR_UNKNOWN_SESSION;
    if (s.state.load() != MESK_STATE_OPEN) return MESK_ERR_BROKEN;
    lane_push_copy(*s.out, channel, bytes, now_us());
    link_wake(link);
    return static_cast<int32_t>(bytes.size());
}

} // namespace mesk
