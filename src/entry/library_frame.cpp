// Library state, settings, version and log settings.
//
// Sorv_Initialize allocates the channel table once with the slot count in
// force; the table keeps that size until de-initialisation, so the slot
// count may not change while the library is initialised (the setter then
// reports the value in force and changes nothing). The count is bounded
// (SORV_MAX_CHANNEL_NUMBER) so that a mistaken one is refused at once
// rather than failing, or exhausting memory, at initialisation. The packet
// payload size may change at any time: each channel's write buffer keeps
// the size it was given at creation. None of these functions takes the SessionLock; a
// private mutex only keeps two concurrent Sorv_Initialize calls from both
// allocating a table.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "channel/channel_table.h"
#include "core/error_hook.h"
#include "core/globals.h"
#include "mesk_session.h"
#include "sorv.h"

namespace sorv {
namespace {

std::mutex g_init_mutex;

// The debug switch: a file named "notimeout" in the working directory turns
// the keep-alive timeout off for the rest of the process. Its content is
// never read.
void check_debug_switch() noexcept {
    if (FILE *f = std::fopen("notimeout", "rb")) {
        g_no_timeout = 1;
        std::fputs("Sorv_DebugMode ON\n", stdout);
        std::fflush(stdout);
        std::fclose(f);
    }
}

}  // namespace
}  // namespace sorv

using namespace sorv;

// g_max_channels on success; SORV_ERR_ALREADY_INITIALIZED while initialised
// or de-initialising; SORV_ERR_OUT_OF_MEMORY when the table cannot be
// allocated (the library stays uninitialised).
extern "C" SORV_API int32_t Sorv_Initialize(void) {
    std::lock_guard guard(g_init_mutex);
    if (g_init_state.v.load(std::memory_order_seq_cst) != kInitNone) return SORV_FAIL(SORV_ERR_ALREADY_INITIALIZED);
    const int32_t slots = g_max_channels;
    if (!table_alloc(slots)) return SORV_FAIL(SORV_ERR_OUT_OF_MEMORY);
    g_init_state.v.store(kInitDone, std::memory_order_seq_cst);
    check_debug_switch();
    return slots;
}

// The slot count in force afterwards. 0 reads it; a negative count, one
// above SORV_MAX_CHANNEL_NUMBER, or any change while the library is
// initialised, is refused and leaves it as is.
extern "C" SORV_API int32_t Sorv_Set_Max_Channel_Number(int32_t count) {
    if (count > 0 && count <= kMaxChannels && !library_initialised()) g_max_channels = count;
    return g_max_channels;
}

// 0, or SORV_ERR_INVALID_ARG for a size outside 100..1280 (setting kept).
extern "C" SORV_API int32_t Sorv_Set_MaxPacketDataSize(int32_t size) {
    if (size < kMinPacketData || size > kMaxPacketData) return SORV_FAIL(SORV_ERR_INVALID_ARG);
    g_max_packet_data = size;
    return 0;
}

extern "C" SORV_API int32_t Sorv_GetSorvApiVer(void) { return kApiVersion; }

extern "C" SORV_API const char *Sorv_GetSorvApiVersionString(void) { return kApiVersionString; }

// The logger's result, unchanged.
extern "C" SORV_API int32_t Sorv_Set_Log_Path(const char *path, int32_t value) {
    const int32_t r = ORBO_LOG_SetPath(kLogModule, path, value);
    return r < 0 ? SORV_FAIL(r) : r;
}

// The logger's result, except that its refusal of the record (-46) becomes
// SORV_ERR_INVALID_ARG.
extern "C" SORV_API int32_t Sorv_Set_Log_Attr(SorvLogAttr attr) {
    static_assert(sizeof(OrboLogAttr) == sizeof(SorvLogAttr));
    OrboLogAttr copy;
    std::memcpy(&copy, &attr, sizeof copy);
    const int32_t r = ORBO_LOG_SetAttr(kLogModule, copy);
    if (r == MESK_LOG_ERR_BAD_ATTR) return SORV_FAIL(SORV_ERR_INVALID_ARG);
    return r < 0 ? SORV_FAIL(r) : r;
}
