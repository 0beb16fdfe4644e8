/* Compiled as C99/C11: the public header must be usable from C. */
#include "sorv.h"

int32_t sorv_header_check(void)
{
    SorvStatus status = {0, 0, 0, 0};
    (void)status;
    return Sorv_GetSorvApiVer() + (sorv_error_name(SORV_ERR_TIMEOUT) != 0);
}
