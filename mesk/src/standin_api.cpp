// The setup functions of mesk_standin.h that apply to either backend.
#include "link.h"
#include "pair.h"

using namespace mesk;

namespace {

// The bound is inclusive: a rate of exactly kPpmOne passes, while kPpmOne + 1 in one field rejects
// the whole record.
bool valid_impairment(const MeskImpairment &imp) {
    return imp.loss_ppm <= kPpmOne && imp.duplicate_ppm <= kPpmOne && imp.reorder_ppm <= kPpmOne;
}

} // namespace

extern "C" {

MESK_API int32_t Mesk_Pair_Create(int32_t *sid_a, int32_t *sid_b) {
    if (!sid_a || !sid_b) return MESK_ERR_BAD_ARG;
    return pair_create(sid_a, sid_b);
}

MESK_API int32_t Mesk_Pair_Destroy(int32_t sid) {
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    // Checked after the lookup, so an unknown sid gives MESK_ERR_UNKNOWN_SESSION and a live UDP
    // session MESK_ERR_BAD_ARG, its link left untouched.
    if (ref.link->backend != Backend::Pair) return MESK_ERR_BAD_ARG;
    return link_end(ref.link);
}

MESK_API int32_t Mesk_Session_Set_Impairment(int32_t sid, const MeskImpairment *imp) {
    // A null `imp` skips the range check and is passed on to the lane as null.
    if (imp && !valid_impairment(*imp)) return MESK_ERR_BAD_ARG;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    // The pump's mutex guards the lanes, so the settings cannot change in the middle of another
    // holder's work on them.
    std::lock_guard lock(ref.link->pump.mu);
    lane_set_impairment(*ref.s->out, imp);
    return 0;
}

MESK_API int32_t Mesk_Session_Set_Drop_Mask(int32_t sid, uint64_t mask) {
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    std::lock_guard lock(ref.link->pump.mu);
    lane_set_drop_mask(*ref.s->out, mask);
    return 0;
}

MESK_API int32_t Mesk_Session_Break(int32_t sid) {
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    link_break(*ref.link);
    // The hook is optional, so it is tested before the call; it runs after link_break.
    if (ref.link->tell_broken) ref.link->tell_broken(*ref.link);
    return 0;
}

MESK_API int32_t Mesk_Session_Set_Remote_ProtocolVersion(int32_t sid, uint8_t version) {
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    ref.s->remote_version.store(version);
    return 0;
}

MESK_API int32_t Mesk_Session_Get_Counters(int32_t sid, MeskCounters *out) {
    if (!out) return MESK_ERR_BAD_ARG;
    SessionRef ref = registry_find(sid);
    if (!ref) return MESK_ERR_UNKNOWN_SESSION;
    // Covers the outbound lane only, read without the pump's mutex as in fill_info.
    lane_read_counters(*ref.s->out, out);
    return 0;
}

} // extern "C"
