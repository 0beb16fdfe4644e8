// The per-channel options both tools take: payload size, send-buffer limit,
// delayed-ack threshold and the sender's congestion mode.
#ifndef SORV_TOOLS_CHANNEL_OPTIONS_H
#define SORV_TOOLS_CHANNEL_OPTIONS_H

#include "args.h"
#include "channel_io.h"

namespace tools {

// The library's payload size unless Sorv_Set_MaxPacketDataSize changes it.
constexpr uint32_t kLibraryDefaultPayload = 990;

extern const OptionDef kChannelOptions[4];

// Reads --payload, --send-buffer, --ack-threshold and --congestion into the outputs, which
// keep their values for options not given.
bool channel_options_from_args(const Args &args, uint32_t &payload, ChannelSettings &settings,
                               std::string &error);

} // namespace tools

#endif
