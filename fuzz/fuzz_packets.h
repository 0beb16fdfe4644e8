// Datagrams for the channel fuzzer: either the input's bytes as they are, or
// a packet of the channel protocol whose header fields are fixed up from the
// input (a known type, magic, conn_id and length right or chosen wrong, a
// sequence number near what the channel expects or anywhere), so that most
// inputs get past the dispatcher's checks and into the handlers.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "channel/channel_table.h"

namespace fuzz {

// The input's next bytes as one datagram (possibly shorter than a header).
std::vector<uint8_t> raw_datagram(FuzzedDataProvider &in);

// A packet for the channel, every field chosen from the input; ch is only
// read, to aim sequence numbers and conn_ids.
std::vector<uint8_t> built_datagram(FuzzedDataProvider &in, const sorv::ChannelRecord &ch);

}  // namespace fuzz
