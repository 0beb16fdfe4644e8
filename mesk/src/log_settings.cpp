// The logger's settings: the stand-in writes no log, it keeps what it was
// told per module so that callers can see their settings arrived.
//
// A record is refused (MESK_LOG_ERR_BAD_ATTR) when its level word value[0]
// is above MESK_LOG_MAX_LEVEL; the other five words are kept as given.
#include <cstring>
#include <mutex>

#include "mesk_standin.h"

namespace {

constexpr size_t kLogPathMax = 255;

struct ModuleLog {
    char path[kLogPathMax + 1];
    int32_t value;
    OrboLogAttr attr;
};

std::mutex g_log_mu;
ModuleLog g_modules[MESK_LOG_MODULES];

bool valid_module(int32_t module) { return module >= 0 && module < MESK_LOG_MODULES; }

} // namespace

extern "C" {

// 0, or MESK_ERR_BAD_ARG (module out of range, null path, path longer than
// 255 characters).
MESK_API int32_t ORBO_LOG_SetPath(int32_t module, const char *path, int32_t value) {
    if (!valid_module(module) || !path || std::strlen(path) > kLogPathMax) return MESK_ERR_BAD_ARG;
    std::lock_guard lock(g_log_mu);
    std::strcpy(g_modules[module].path, path);
    g_modules[module].value = value;
    return 0;
}

MESK_API int32_t ORBO_LOG_SetAttr(int32_t module, OrboLogAttr attr) {
    if (!valid_module(module)) return MESK_ERR_BAD_ARG;
    if (attr.value[0] > MESK_LOG_MAX_LEVEL) return MESK_LOG_ERR_BAD_ATTR;
    std::lock_guard lock(g_log_mu);
    g_modules[module].attr = attr;
    return 0;
}

MESK_API int32_t Mesk_Log_Get_Path(int32_t module, char *path, size_t path_size, int32_t *value) {
    if (!valid_module(module) || !path || path_size == 0 || !value) return MESK_ERR_BAD_ARG;
    std::lock_guard lock(g_log_mu);
    std::strncpy(path, g_modules[module].path, path_size - 1);
    path[path_size - 1] = '\0';
    *value = g_modules[module].value;
    return 0;
}

MESK_API int32_t Mesk_Log_Get_Attr(int32_t module, OrboLogAttr *attr) {
    if (!valid_module(module) || !attr) return MESK_ERR_BAD_ARG;
    std::lock_guard lock(g_log_mu);
    *attr = g_modules[module].attr;
    return 0;
}

} // extern "C"
