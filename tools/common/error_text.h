// One-line descriptions of the codes the tools can meet: the library's
// SORV_ERR_* codes and the stand-in session library's MESK_ERR_* codes.
#ifndef SORV_TOOLS_ERROR_TEXT_H
#define SORV_TOOLS_ERROR_TEXT_H

#include <cstdint>
#include <string>

namespace tools {

// "SORV_ERR_TIMEOUT (-10007): the operation timed out".
std::string describe_error(int32_t code);

} // namespace tools

#endif
