// Process-wide library state and settings, with their values at load.
//
// ApiEntry pairs with Sorv_DeInitialize: an entering thread counts itself in
// first and only then looks at g_init_state, while de-initialisation sets 3
// first and only then waits for the count to drop to zero. Both orders use
// sequentially consistent accesses, so either the entering thread sees 3 and
// backs out, or de-initialisation sees it counted and waits for it.
#include "core/globals.h"

namespace sorv {

Shared<int32_t> g_init_state{kInitNone};
Shared<int32_t> g_max_channels{kDefaultMaxChannels};
Shared<int32_t> g_max_packet_data{kDefaultMaxPacketData};
Shared<uint8_t> g_no_timeout{0};
Shared<uint32_t> g_channels_created{0};
Shared<int32_t> g_next_conn_id{1};
Shared<int32_t> g_last_slot{-1};

std::atomic<int32_t> g_api_entries{0};

ApiEntry::ApiEntry() noexcept : admitted(false) {
    g_api_entries.fetch_add(1, std::memory_order_seq_cst);
    if (g_init_state.v.load(std::memory_order_seq_cst) == kInitDone) {
        admitted = true;
        return;
    }
    g_api_entries.fetch_sub(1, std::memory_order_seq_cst);
}

ApiEntry::~ApiEntry() {
    if (admitted) g_api_entries.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace sorv
