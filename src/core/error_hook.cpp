#include "core/error_hook.h"

namespace sorv {

// Deliberately empty: a single place where a debugging build can set a
// breakpoint or add tracing for every failure an exported function returns.
int32_t error_hook(int32_t, const char *, int32_t, int32_t code) noexcept { return code; }

}  // namespace sorv
