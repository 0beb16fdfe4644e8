// What the two peers of a measurement tell each other on the control
// channel (session channel 0): the run request, "ready", "go" and the
// report of the server's side. Messages are little-endian records behind an
// 12-byte frame (magic, type, body length), read and written whole.
#ifndef SORV_PERF_WIRE_H
#define SORV_PERF_WIRE_H

#include <mesk_standin.h>

#include <cstdint>
#include <vector>

namespace perf {

constexpr uint8_t kControlChannel = 0;
constexpr uint32_t kMaxDataChannels = MESK_CHANNELS - 1;

// What the client asks for; both peers run with these values.
struct RunRequest {
    uint64_t amount = 256ull << 20; // bytes per direction, split over the channels
    uint64_t data_seed = 1;         // seed of the payload pattern
    uint32_t channels = 1;          // data channels, on session channels 1..channels
    uint32_t both_ways = 0;         // 1: the server sends the same amount back
    uint32_t payload = 990;         // Sorv_Set_MaxPacketDataSize
    uint32_t ack_threshold = 0;     // Sorv_Set_Max_Pending_ACK_Number on every channel
    int32_t send_buffer = -1;       // Sorv_Set_Max_SendBuffer_Size on every channel
    MeskImpairment impairment{};    // applied by each peer to what it sends
};

// One direction of one data channel, as its receiving or sending side saw it.
struct StreamResult {
    uint64_t bytes = 0;
    uint64_t hash = 0;
    int32_t error = 0;   // 0, or the code that ended the stream early
    int32_t window = -1; // sender: congestion window once everything was acknowledged
};

// The server's side of a run.
struct RunReport {
    std::vector<StreamResult> received; // per data channel, client to server
    std::vector<StreamResult> sent;     // per data channel, server to client (both ways)
    MeskCounters counters{};            // server session's datagrams during the transfer
    uint64_t cpu_us = 0;                // server process CPU time during the transfer
};

enum class MsgType : uint32_t { Request = 1, Ready = 2, Go = 3, Report = 4 };

// Writes one message; 0 or an error code.
int32_t send_message(int32_t id, int32_t sid, MsgType type, const std::vector<uint8_t> &body);
// Reads one message of the expected type. Waits while the session works,
// at most timeout_ms (0: no limit). Returns 0, an error code, or
// SORV_ERR_INVALID_ARG for a malformed or unexpected message.
int32_t receive_message(int32_t id, int32_t sid, MsgType type, uint32_t timeout_ms,
                        std::vector<uint8_t> &body);

std::vector<uint8_t> encode_request(const RunRequest &r);
bool decode_request(const std::vector<uint8_t> &body, RunRequest &r);
std::vector<uint8_t> encode_report(const RunReport &r);
bool decode_report(const std::vector<uint8_t> &body, RunReport &r);

MeskCounters counters_delta(const MeskCounters &after, const MeskCounters &before);

} // namespace perf

#endif
