// Heap blocks, the monotonic clock and formatting for libsorv.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link.h"
#include "mesk_standin.h"

extern "C" {

// Plain malloc memory, not zeroed; size 0 gives a unique block. 0, or
// MESK_ERR_BAD_ARG (null out) / MESK_ERR_NO_RESOURCES with *out null.
MESK_API int32_t orbo_mem_alloc(size_t size, void **out) {
    if (!out) return MESK_ERR_BAD_ARG;
    // No object can be larger than PTRDIFF_MAX; refuse before malloc does.
    *out = size <= PTRDIFF_MAX ? std::malloc(size ? size : 1) : nullptr;
    return *out ? 0 : MESK_ERR_NO_RESOURCES;
}

MESK_API void orbo_mem_free(void **p) {
    if (!p) return;
    std::free(*p);
    *p = nullptr;
}

// Steady clock in microseconds. 0, or MESK_ERR_BAD_ARG for null.
MESK_API int32_t orbo_get_current_time(uint64_t *us) {
    if (!us) return MESK_ERR_BAD_ARG;
    *us = mesk::now_us();
    return 0;
}

// vsnprintf: the length the full text needs, or negative on a bad format.
MESK_API int32_t orbo_platform_snprintf(char *buf, size_t size, const char *fmt, ...) {
    if (!fmt || (!buf && size)) return MESK_ERR_BAD_ARG;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

} // extern "C"
