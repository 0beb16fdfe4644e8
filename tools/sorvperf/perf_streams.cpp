#include "perf_streams.h"

#include "channel_io.h"
#include "progress.h"
#include "stream_hash.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace perf {

namespace {

constexpr size_t kReadBuffer = 256u << 10;
constexpr int32_t kReadSliceMs = 200;

bool past(uint64_t deadline_us) { return deadline_us && tools::monotonic_us() >= deadline_us; }

bool stopped(const StreamEnd &end) { return end.stop && end.stop->load(std::memory_order_relaxed); }

// Bytes the next write may carry: a piece, within the share when there is one.
size_t next_piece(const StreamEnd &end, uint64_t done, size_t piece) {
    if (!end.share) return piece;
    return static_cast<size_t>(std::min<uint64_t>(piece, end.share - done));
}

bool sending_done(const StreamEnd &end, uint64_t done) {
    return (end.share && done >= end.share) || past(end.deadline_us) || stopped(end);
}

// Reads until the peer's close; the code that ended it otherwise.
template <typename OnBytes>
int32_t read_until_close(int32_t id, int32_t sid, std::span<uint8_t> buf, OnBytes on_bytes) {
    for (;;) {
        int32_t n = Sorv_Read(id, buf.data(), static_cast<int32_t>(buf.size()), kReadSliceMs);
        if (n > 0) {
            on_bytes(buf.first(static_cast<size_t>(n)));
            continue;
        }
        if (n == SORV_ERR_TIMEOUT) {
            int32_t session = Mesk_Check_Session_Status(sid);
            if (session >= 0) continue;
            n = session;
        }
        return tools::read_end_is_close(n, sid) ? 0 : n;
    }
}

// Reads exactly out.size() bytes; 0 or the code that ended the channel.
int32_t read_exact(int32_t id, int32_t sid, std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        int32_t n = Sorv_Read(id, out.data() + got, static_cast<int32_t>(out.size() - got), kReadSliceMs);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n != SORV_ERR_TIMEOUT) return n;
        int32_t session = Mesk_Check_Session_Status(sid);
        if (session < 0) return session;
    }
    return 0;
}

// A time-bound run must end soon after its time, whatever the link. While
// the library bounds its own backlog (its default wait, or a hard limit)
// the drain after the deadline is already short, and the tool writes as
// the library lets it: a bound of its own would measure the tool, not the
// channel (its allowance grows a step per rate window, a start-up doubles
// every round trip). With the limit removed the tool is the only bound: it
// keeps no more unacknowledged than about half a second of what the channel
// has been acknowledging (within 1 MiB .. 64 MiB), so that the drain is
// short and the run does not queue gigabytes. An amount-bound run writes as
// the library lets it.
struct BacklogPacer {
    static constexpr uint64_t kMinBytes = 1u << 20, kMaxBytes = 64u << 20;
    static constexpr uint64_t kRateWindowUs = 250000;
    static constexpr auto kPoll = std::chrono::microseconds(500);
    bool on = false;
    uint64_t allowed = kMinBytes;
    uint64_t window_start_us = 0, acked_at_start = 0;

    // Updates the allowance from the acknowledgements of the last window.
    void update(const SorvChannelStats &st, uint64_t now) {
        if (window_start_us == 0) {
            window_start_us = now;
            acked_at_start = st.bytes_acked;
        }
        if (now - window_start_us < kRateWindowUs) return;
        const uint64_t half_second = (st.bytes_acked - acked_at_start) * 500000 / (now - window_start_us);
        allowed = std::clamp<uint64_t>(half_second, kMinBytes, kMaxBytes);
        window_start_us = now;
        acked_at_start = st.bytes_acked;
    }
    // Waits while the backlog is above the allowance; returns the bytes
    // the next write may carry at most.
    size_t wait_for_room(int32_t id, const StreamEnd &end, size_t piece) {
        if (!on) return piece;
        for (;;) {
            SorvChannelStats st{};
            st.size = sizeof st;
            if (Sorv_Get_Channel_Stats(id, &st) < 0) return piece; // the write reports what is wrong
            update(st, tools::monotonic_us());
            if (st.unacked_bytes <= allowed || past(end.deadline_us) || stopped(end))
                return static_cast<size_t>(std::min<uint64_t>(piece, std::max<uint64_t>(allowed, 1)));
            std::this_thread::sleep_for(kPoll);
        }
    }
};

// Flush, wait for the last acknowledgement, note the figures, then close.
void finish_sending(int32_t id, int32_t sid, const StreamEnd &end, StreamResult &result) {
    if (result.error == 0) result.error = tools::channel_wait_acked(id, sid, end.stop);
    if (result.error == SORV_ERR_LOCAL_ABORTED) result.error = 0; // a stop: what was written still counts
    sender_figures(id, result.sender);
    int32_t rc = Sorv_Destroy(id);
    if (result.error == 0 && rc < 0) result.error = rc;
}

} // namespace

bool send_limit_removed(int32_t send_buffer) { return send_buffer == 0 || send_buffer < -1; }

uint64_t stream_seed(uint64_t data_seed, uint32_t index, bool reverse) {
    return tools::pattern_word(data_seed, (uint64_t{index} << 1) | (reverse ? 1 : 0));
}

uint64_t stream_share(uint64_t amount, uint32_t channels, uint32_t index) {
    if (amount == 0) return 0;
    return amount / channels + (index < amount % channels ? 1 : 0);
}

bool sender_figures(int32_t id, SenderFigures &out) {
    SorvChannelStats st{};
    st.size = sizeof st;
    if (Sorv_Get_Channel_Stats(id, &st) < 0) return false;
    out.bytes_acked = st.bytes_acked;
    out.data_sent = st.data_packets_sent;
    out.retransmitted = st.data_packets_retransmitted;
    out.cwnd = st.cwnd_packets;
    out.srtt_us = st.srtt_us;
    out.rto_us = st.rto_us;
    return true;
}

void add_figures(SenderFigures &sum, const SenderFigures &one, uint32_t &with_rtt) {
    sum.bytes_acked += one.bytes_acked;
    sum.data_sent += one.data_sent;
    sum.retransmitted += one.retransmitted;
    sum.cwnd += one.cwnd;
    sum.rto_us = std::max(sum.rto_us, one.rto_us);
    if (one.srtt_us == 0) return;
    // A running mean over the channels with a sample.
    ++with_rtt;
    sum.srtt_us = static_cast<uint32_t>((uint64_t{sum.srtt_us} * (with_rtt - 1) + one.srtt_us) / with_rtt);
}

StreamResult send_stream(int32_t id, int32_t sid, uint64_t seed, const StreamEnd &end, size_t piece,
                         std::atomic<uint64_t> &moved) {
    StreamResult result;
    tools::StreamHash hash;
    std::vector<uint8_t> buf(piece);
    BacklogPacer pacer;
    pacer.on = end.deadline_us != 0 && end.limit_removed;
    while (!sending_done(end, result.bytes)) {
        const size_t room = pacer.wait_for_room(id, end, piece);
        if (sending_done(end, result.bytes)) break;
        std::span<uint8_t> chunk(buf.data(), next_piece(end, result.bytes, room));
        tools::pattern_fill(seed, result.bytes, chunk);
        int32_t rc = tools::channel_write_all(id, sid, chunk, piece, end.stop);
        if (rc == SORV_ERR_LOCAL_ABORTED) break; // stopped before this piece was taken
        if (rc < 0) {
            result.error = rc;
            break;
        }
        tools::hash_update(hash, chunk);
        result.bytes += chunk.size();
        moved.fetch_add(chunk.size(), std::memory_order_relaxed);
    }
    finish_sending(id, sid, end, result);
    result.hash = tools::hash_value(hash);
    return result;
}

StreamResult receive_stream(int32_t id, int32_t sid, std::atomic<uint64_t> &moved) {
    StreamResult result;
    tools::StreamHash hash;
    std::vector<uint8_t> buf(kReadBuffer);
    result.error = read_until_close(id, sid, buf, [&](std::span<const uint8_t> got) {
        tools::hash_update(hash, got);
        result.bytes += got.size();
        moved.fetch_add(got.size(), std::memory_order_relaxed);
    });
    result.hash = tools::hash_value(hash);
    return result;
}

int32_t ping_stream(int32_t id, int32_t sid, const StreamEnd &end, PingLog &log) {
    uint8_t out[kPingMessage], back[kPingMessage];
    int32_t rc = 0;
    for (uint64_t k = 0; rc == 0 && !sending_done(end, k * kPingMessage); ++k) {
        tools::pattern_fill(k, 0, out);
        const uint64_t t0 = tools::monotonic_us();
        rc = Sorv_Write(id, out, kPingMessage);
        if (rc >= 0) rc = Sorv_Flush(id);
        if (rc >= 0) rc = read_exact(id, sid, back);
        if (rc < 0) break;
        const uint64_t rtt = tools::monotonic_us() - t0;
        if (std::memcmp(out, back, kPingMessage) != 0) rc = SORV_ERR_INVALID_ARG;
        std::lock_guard lock(log.mu);
        log.rtt_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(rtt, UINT32_MAX)));
    }
    int32_t closed = Sorv_Destroy(id);
    return rc < 0 ? rc : (closed < 0 ? closed : 0);
}

int32_t echo_stream(int32_t id, int32_t sid, uint64_t &echoed) {
    std::vector<uint8_t> buf(kPingMessage * 16);
    uint64_t bytes = 0;
    int32_t write_error = 0;
    int32_t rc = read_until_close(id, sid, buf, [&](std::span<const uint8_t> got) {
        if (write_error) return;
        int32_t w = Sorv_Write(id, got.data(), static_cast<int32_t>(got.size()));
        if (w >= 0) w = Sorv_Flush(id);
        if (w < 0) write_error = w;
        bytes += got.size();
    });
    echoed = bytes / kPingMessage;
    return write_error ? write_error : rc;
}

} // namespace perf
