// The two ends of one measured stream: the sender writes a seeded pattern
// and hashes what it wrote; the receiver reads the expected number of bytes
// and hashes what it read. Comparing the two results verifies the stream.
#ifndef SORV_PERF_STREAMS_H
#define SORV_PERF_STREAMS_H

#include "perf_wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace perf {

// Seed of the pattern of data channel index (0-based) in one direction.
uint64_t stream_seed(uint64_t data_seed, uint32_t index, bool server_to_client);
// Bytes carried by data channel index: the amount split evenly.
uint64_t stream_share(uint64_t amount, uint32_t channels, uint32_t index);

// Writes amount bytes, waits until all are acknowledged and notes the
// window. moved counts the bytes accepted by the library.
StreamResult send_stream(int32_t id, int32_t sid, uint64_t seed, uint64_t amount, size_t piece,
                         std::atomic<uint64_t> &moved);
// Reads until amount bytes (or more) have arrived or the channel fails.
StreamResult receive_stream(int32_t id, int32_t sid, uint64_t amount, std::atomic<uint64_t> &moved);

} // namespace perf

#endif
