#pragma once

#include <cstdint>

namespace sorv {

// Sorv_Abort's work for one slot, also used by de-initialisation.
int32_t abort_channel(int32_t id) noexcept;

}  // namespace sorv
