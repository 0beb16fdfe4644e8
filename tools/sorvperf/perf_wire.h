// What the two peers of a measurement tell each other on the control
// channel (session channel 0): the run request, "ready", "go", ticks with
// the figures of the server's sending channels while the run lasts, "stop"
// when the client is interrupted, and the report of the server's side at
// its end. Messages are
// little-endian records behind a 12-byte frame (magic, type, body length).
#ifndef SORV_PERF_WIRE_H
#define SORV_PERF_WIRE_H

#include <mesk_standin.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace perf {

constexpr uint8_t kControlChannel = 0;
constexpr uint32_t kMaxSessionChannels = MESK_CHANNELS - 1; // session channel 0 is the control channel

// Which peer sends: the client (forward, iperf3's default), the server
// (reverse, -R), or both at once on channels of their own (--both).
enum class Direction : uint32_t { Forward = 0, Reverse = 1, Both = 2 };
// Bulk transfer, or 64-byte messages echoed by the server.
enum class RunKind : uint32_t { Bulk = 0, Ping = 1 };

// What the client asks for; both peers run with these values.
struct RunRequest {
    uint64_t amount = 0;            // bytes per direction, split over the channels; 0: the run lasts duration_ms
    uint32_t duration_ms = 10000;
    uint64_t data_seed = 1;         // seed of the payload pattern
    uint32_t channels = 1;          // streams per direction
    Direction direction = Direction::Forward;
    RunKind kind = RunKind::Bulk;
    uint32_t payload = 990;         // Sorv_Set_MaxPacketDataSize
    uint32_t ack_threshold = 0;     // Sorv_Set_Max_Pending_ACK_Number on every channel
    int32_t send_buffer = -1;       // Sorv_Set_Max_SendBuffer_Size on every channel
    int32_t congestion = 0;         // Sorv_Set_Congestion_Mode on every channel
    MeskImpairment impairment{};    // applied by each peer to what it sends
    bool ping_beside = false;       // a bulk run also times 64-byte round trips on a channel of its own
};

bool sends_forward(const RunRequest &r);
bool sends_reverse(const RunRequest &r);
// True when the run times 64-byte round trips: a ping run, or pings beside bulk.
bool times_pings(const RunRequest &r);
// Data channels the run opens: one per stream and direction, and the pings' channel beside them.
uint32_t data_channel_count(const RunRequest &r);
// Session channel of the pings beside bulk: the one after the streams'.
uint8_t ping_session_channel(const RunRequest &r);
// Session channel of stream k of one direction: forward streams first.
uint8_t stream_session_channel(const RunRequest &r, bool reverse, uint32_t k);

// The sending side's figures of its channels, summed (srtt averaged over
// the channels that have a sample). Taken from Sorv_Get_Channel_Stats.
struct SenderFigures {
    uint64_t bytes_acked = 0;
    uint64_t data_sent = 0;
    uint64_t retransmitted = 0;
    uint32_t cwnd = 0;    // packets, summed
    uint32_t srtt_us = 0;
    uint32_t rto_us = 0;  // the largest
};

// One direction of one data channel, as its receiving or sending side saw it.
struct StreamResult {
    uint64_t bytes = 0;
    uint64_t hash = 0;
    int32_t error = 0;      // 0, or the code that ended the stream early
    SenderFigures sender{}; // sender: the channel's figures once everything was acknowledged
};

// The server's side of a run.
struct RunReport {
    std::vector<StreamResult> received; // per forward stream
    std::vector<StreamResult> sent;     // per reverse stream
    MeskCounters counters{};            // server session's datagrams during the transfer
    uint64_t cpu_us = 0;                // server process CPU time during the transfer
    uint64_t echoed = 0;                // ping: messages echoed
};

// Stop: the client was interrupted; the server's senders end as at their time.
enum class MsgType : uint32_t { Request = 1, Ready = 2, Go = 3, Report = 4, Tick = 5, Stop = 6 };

// Writes one message and flushes it; 0 or an error code.
int32_t send_message(int32_t id, int32_t sid, MsgType type, const std::vector<uint8_t> &body);
// Reads one message of the expected type, skipping ticks. Waits while the
// session works, at most timeout_ms (0: no limit). Returns 0, an error
// code, or SORV_ERR_INVALID_ARG for a malformed or unexpected message.
int32_t receive_message(int32_t id, int32_t sid, MsgType type, uint32_t timeout_ms,
                        std::vector<uint8_t> &body);

// Reads the control channel a slice at a time and cuts what arrived into
// messages, so that a wait can end between any two bytes of a frame.
struct ControlReader {
    int32_t id = -1;
    std::vector<uint8_t> pending;
    int32_t error = 0; // the read error that ended the channel, or SORV_ERR_INVALID_ARG for a bad frame

    struct Message {
        MsgType type;
        std::vector<uint8_t> body;
    };
    // One read of at most slice_ms; false once the channel failed.
    bool poll(int32_t slice_ms);
    // The next whole message, if one has arrived.
    std::optional<Message> next();

  private:
    size_t frame_body_length() const; // of the frame pending starts with; 0 before its header
};

std::vector<uint8_t> encode_request(const RunRequest &r);
bool decode_request(const std::vector<uint8_t> &body, RunRequest &r);
std::vector<uint8_t> encode_report(const RunReport &r);
bool decode_report(const std::vector<uint8_t> &body, RunReport &r);
std::vector<uint8_t> encode_figures(const SenderFigures &f);
bool decode_figures(const std::vector<uint8_t> &body, SenderFigures &f);

MeskCounters counters_delta(const MeskCounters &after, const MeskCounters &before);

} // namespace perf

#endif
