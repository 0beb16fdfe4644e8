// Moving bytes through one channel the way both tools need it: writes that
// retry a full send buffer, the wait until everything written has been
// acknowledged, the per-channel limits, and telling the peer's close of a
// channel from a failure.
//
// Every function returns 0 (or a byte count) on success and a negative code
// of the library or the session library otherwise.
#ifndef SORV_TOOLS_CHANNEL_IO_H
#define SORV_TOOLS_CHANNEL_IO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tools {

// The per-channel settings the tools expose.
struct ChannelSettings {
    int32_t send_buffer = -1;   // Sorv_Set_Max_SendBuffer_Size: -1 library default
    uint32_t ack_threshold = 0; // Sorv_Set_Max_Pending_ACK_Number: 0 acknowledges every packet
    int32_t congestion = 0;     // Sorv_Set_Congestion_Mode: 0 the default window, 1 the model
};

// Applies the settings to a created channel (the mode only when not the default).
int32_t channel_apply(int32_t id, const ChannelSettings &settings);

// Size of the pieces to hand to Sorv_Write: at most 1 MiB and never above a
// positive send-buffer limit (a larger write could never be accepted), and a
// multiple of the payload size where possible, so that every packet but the
// last of a transfer is full.
size_t write_piece_size(int32_t send_buffer, uint32_t payload);

// Writes all bytes in pieces of at most piece bytes, retrying
// SORV_ERR_SEND_BUFFER_FULL (the library paces retries at 5 ms). Ends early
// with SORV_ERR_LOCAL_ABORTED once *stop is set, and with the session's code
// once the session is unusable.
int32_t channel_write_all(int32_t id, int32_t sid, std::span<const uint8_t> bytes, size_t piece,
                          const std::atomic<bool> *stop);

// Flushes the write buffer, then waits until the status query shows no
// unacknowledged byte. Returns 0, the status query's code (the channel has
// ended), the session's code, or SORV_ERR_LOCAL_ABORTED once *stop is set.
int32_t channel_wait_acked(int32_t id, int32_t sid, const std::atomic<bool> *stop);

// True when code, returned by Sorv_Read, means that the peer ended the
// channel (FIN or RESET) over a session that still works; false for every
// failure (abort, broken session, ...).
bool read_end_is_close(int32_t code, int32_t sid);

// Sums of the status of several channels; unknown channels count nothing.
struct ChannelLoad {
    uint64_t unacked_bytes = 0;
    uint64_t unread_bytes = 0;
};
ChannelLoad channel_load(std::span<const int32_t> ids);

} // namespace tools

#endif
