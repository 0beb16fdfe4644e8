// The in-process backend of the stand-in.
#ifndef MESK_PAIR_H
#define MESK_PAIR_H

#include <cstdint>
#include <span>

#include "link.h"

namespace mesk {

// Two connected sessions. 0 or MESK_ERR_NO_RESOURCES.
int32_t pair_create(int32_t *sid_a, int32_t *sid_b);
// Queues one datagram for the peer: its size, MESK_ERR_BROKEN, or
// MESK_ERR_UNKNOWN_SESSION when the pair is being destroyed.
int32_t pair_write(const SessionRef &ref, uint8_t channel, std::span<const char> bytes);

} // namespace mesk

#endif
