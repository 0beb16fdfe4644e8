/*
 * Helpers over the Sorv channel calls: they apply settings, write a whole buffer in pieces, wait
 * until it is acknowledged and sum the load of several channels. The write and wait loops watch
 * the session and an optional stop flag, so neither keeps retrying once the session reports an
 * error or the caller gives up.
 */
#include "channel_io.h"

#include <sorv.h>
#include <mesk_session.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tools {

namespace {

// Largest piece handed to one Sorv_Write when no hard limit applies.
constexpr size_t kMaxPiece = 1u << 20;
constexpr auto kAckPoll = std::chrono::milliseconds(5);

bool stopped(const std::atomic<bool> *stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace

// Stops at the first negative code; settings applied before it stay in place.
int32_t channel_apply(int32_t id, const ChannelSettings &settings) {
    int32_t rc = Sorv_Set_Max_SendBuffer_Size(id, settings.send_buffer);
    if (rc < 0) return rc;
    if (settings.congestion != SORV_CONGESTION_DEFAULT) rc = Sorv_Set_Congestion_Mode(id, settings.congestion);
    if (rc < 0) return rc;
    return Sorv_Set_Max_Pending_ACK_Number(id, settings.ack_threshold);
}

size_t write_piece_size(int32_t send_buffer, uint32_t payload) {
    size_t piece = send_buffer > 0 ? std::min(kMaxPiece, static_cast<size_t>(send_buffer))
                                   : kMaxPiece;
    // Rounds down to whole payloads: a 4096-byte buffer with payload 990 gives 3960. A piece
    // smaller than one payload is kept, as rounding would make it 0.
    if (payload > 0 && piece >= payload) piece -= piece % payload;
    return piece;
}

int32_t channel_write_all(int32_t id, int32_t sid, std::span<const uint8_t> bytes, size_t piece,
                          const std::atomic<bool> *stop) {
    if (piece == 0) piece = kMaxPiece;
    while (!bytes.empty()) {
        if (stopped(stop)) return SORV_ERR_LOCAL_ABORTED;
        size_t n = std::min(piece, bytes.size());
        int32_t rc = Sorv_Write(id, bytes.data(), static_cast<int32_t>(n));
        // A full buffer is retried with the same bytes, since the span has not advanced. The
        // session check ends the retries if the session has failed.
        if (rc == SORV_ERR_SEND_BUFFER_FULL) {
            int32_t session = Mesk_Check_Session_Status(sid);
            if (session < 0) return session;
            continue;
        }
        if (rc < 0) return rc;
        // Any non-negative result counts as the whole piece taken.
        bytes = bytes.subspan(n);
    }
    return 0;
}

int32_t channel_wait_acked(int32_t id, int32_t sid, const std::atomic<bool> *stop) {
    int32_t rc = Sorv_Flush(id);
    if (rc < 0) return rc;
    for (;;) {
        SorvStatus status{};
        rc = Sorv_Status_Check(id, &status);
        if (rc < 0) return rc;
        // Tested before the session and the stop flag, so data already acknowledged counts as
        // success even if either has ended. The wait has no time limit of its own.
        if (status.unacked_bytes == 0) return 0;
        int32_t session = Mesk_Check_Session_Status(sid);
        if (session < 0) return session;
        if (stopped(stop)) return SORV_ERR_LOCAL_ABORTED;
        std::this_thread::sleep_for(kAckPoll);
    }
}

bool read_end_is_close(int32_t code, int32_t sid) {
    if (code == SORV_ERR_REMOTE_CLOSED) return true;
    // Not connected counts as a close only while the session itself is still good; otherwise it is
    // a failure.
    return code == SORV_ERR_NOT_CONNECTED && Mesk_Check_Session_Status(sid) >= 0;
}

ChannelLoad channel_load(std::span<const int32_t> ids) {
    ChannelLoad load;
    for (int32_t id : ids) {
        SorvStatus status{};
        // Negative ids and channels whose status cannot be read add nothing to the sums.
        if (id < 0 || Sorv_Status_Check(id, &status) < 0) continue;
        load.unacked_bytes += status.unacked_bytes;
        load.unread_bytes += status.unread_bytes;
    }
    return load;
}

} // namespace tools
