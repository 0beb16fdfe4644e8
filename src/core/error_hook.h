// Every error return of an exported function passes through error_hook, so
// that a build can trace failures in one place. It returns the code unchanged
// and writes nothing.
#pragma once

#include <cstdint>

namespace sorv {

int32_t error_hook(int32_t level, const char *function, int32_t line, int32_t code) noexcept;

}  // namespace sorv

#define SORV_FAIL(code) ::sorv::error_hook(1, __func__, __LINE__, (code))
