/*
 * Turns run requests, reports and sender figures into byte bodies and back, and carries them as
 * framed messages over a channel. An encode function builds a body, send_message puts a header
 * before it, ControlReader gathers the frame again from partial reads, and a decode function
 * accepts the body only if it is used up exactly. Fields carry no tags, so each encoder and its
 * decoder must list the same fields in the same order and width. ControlReader keeps unfinished
 * frames between calls: drain next() before calling poll() again. The functions at the end derive
 * channel counts and numbers from the request alone, so peers holding the same request agree on
 * them.
 */
#include "perf_wire.h"

#include "channel_io.h"
#include "progress.h"

#include <sorv.h>

#include <algorithm>
#include <cstring>

namespace perf {

namespace {

// Written low byte first, so the bytes on the channel are S, P, R, F in that order.
constexpr uint32_t kMagic = 0x46525053; // "SPRF"
// Checked as soon as the header is in, before any of the body is read.
constexpr uint32_t kMaxBody = 1u << 16;
constexpr int32_t kReadSliceMs = 200;

struct Writer {
    std::vector<uint8_t> out;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

// Reads fields in sequence from a body it only refers to, so the body must outlive it. A read past
// the end yields 0 and clears ok for good, which lets decoders read every field and test once at
// the end.
struct Reader {
    const std::vector<uint8_t> &in;
    size_t pos = 0;
    bool ok = true;
    uint64_t take(int bytes) {
        if (pos + static_cast<size_t>(bytes) > in.size()) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[pos + i]) << (8 * i);
        pos += static_cast<size_t>(bytes);
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }
    // Leftover bytes fail as well as missing ones, so a peer with a longer layout is refused too.
    bool done() const { return ok && pos == in.size(); }
};

void put_impairment(Writer &w, const MeskImpairment &m) {
    w.u32(m.loss_ppm);
    w.u32(m.duplicate_ppm);
    w.u32(m.reorder_ppm);
    w.u32(m.delay_us);
    w.u32(m.jitter_us);
    w.u64(m.rate_bytes_per_sec);
    w.u64(m.seed);
}

void get_impairment(Reader &r, MeskImpairment &m) {
    m.loss_ppm = r.u32();
    m.duplicate_ppm = r.u32();
    m.reorder_ppm = r.u32();
    m.delay_us = r.u32();
    m.jitter_us = r.u32();
    m.rate_bytes_per_sec = r.u64();
    m.seed = r.u64();
}

void put_figures(Writer &w, const SenderFigures &f) {
    w.u64(f.bytes_acked);
    w.u64(f.data_sent);
    w.u64(f.retransmitted);
    w.u32(f.cwnd);
    w.u32(f.srtt_us);
    w.u32(f.rto_us);
}

void get_figures(Reader &r, SenderFigures &f) {
    f.bytes_acked = r.u64();
    f.data_sent = r.u64();
    f.retransmitted = r.u64();
    f.cwnd = r.u32();
    f.srtt_us = r.u32();
    f.rto_us = r.u32();
}

void put_stream(Writer &w, const StreamResult &s) {
    w.u64(s.bytes);
    w.u64(s.hash);
    // The signed code travels as its 32-bit pattern; get_stream casts it back, so negative codes
    // survive.
    w.u32(static_cast<uint32_t>(s.error));
    put_figures(w, s.sender);
}

void get_stream(Reader &r, StreamResult &s) {
    s.bytes = r.u64();
    s.hash = r.u64();
    s.error = static_cast<int32_t>(r.u32());
    get_figures(r, s.sender);
}

// The MeskCounters fields in one place, for encoding and differences.
constexpr uint64_t MeskCounters::*kCounterFields[] = {
    &MeskCounters::written,      &MeskCounters::delivered,          &MeskCounters::dropped_loss,
    &MeskCounters::duplicated,   &MeskCounters::reordered,          &MeskCounters::dropped_queue_full,
    &MeskCounters::dropped_closed,
};

// Magic, type and body length, four bytes each, at offsets 0, 4 and 8.
constexpr size_t kFrameSize = 12;

uint32_t load_u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int32_t send_message(int32_t id, int32_t sid, MsgType type, const std::vector<uint8_t> &body) {
    Writer w;
    w.u32(kMagic);
    w.u32(static_cast<uint32_t>(type));
    w.u32(static_cast<uint32_t>(body.size()));
    w.out.insert(w.out.end(), body.begin(), body.end());
    int32_t rc = tools::channel_write_all(id, sid, w.out, 0, nullptr);
    if (rc < 0) return rc;
    return Sorv_Flush(id);
}

// Waits for one message of the given type, skipping ticks; another type is an error. A timeout_ms
// of 0 sets no deadline. The deadline is tested only between reads, so the wait can overrun by
// about one read slice. body is replaced only on success.
int32_t receive_message(int32_t id, int32_t sid, MsgType type, uint32_t timeout_ms,
                        std::vector<uint8_t> &body) {
    uint64_t deadline = timeout_ms ? tools::monotonic_us() + uint64_t{timeout_ms} * 1000 : 0;
    ControlReader reader;
    reader.id = id;
    for (;;) {
        while (auto m = reader.next()) {
            if (m->type == MsgType::Tick) continue;
            if (m->type != type) return SORV_ERR_INVALID_ARG;
            body = std::move(m->body);
            return 0;
        }
        if (reader.error) return reader.error;
        if (!reader.poll(kReadSliceMs)) return reader.error;
        int32_t session = Mesk_Check_Session_Status(sid);
        if (session < 0) return session;
        if (deadline && tools::monotonic_us() > deadline) return SORV_ERR_TIMEOUT;
    }
}

// A timeout is not an error: the bytes so far stay in pending and the next call goes on from
// there. For a 5000-byte body the reads ask for at most 12, then 4096, then 904 bytes. With a
// whole frame still pending the size asked for would be 0, so next() has to take it first.
bool ControlReader::poll(int32_t slice_ms) {
    uint8_t buf[4096];
    // Read only what the frame in progress still needs, so that a reader
    // used for one message leaves the next one on the channel.
    size_t want = sizeof buf;
    if (pending.size() < kFrameSize) want = kFrameSize - pending.size();
    else want = std::min(want, kFrameSize + frame_body_length() - pending.size());
    int32_t n = Sorv_Read(id, buf, static_cast<int32_t>(want), slice_ms);
    if (n > 0) pending.insert(pending.end(), buf, buf + n);
    else if (n != SORV_ERR_TIMEOUT) error = n;
    return error == 0;
}

size_t ControlReader::frame_body_length() const {
    if (pending.size() < kFrameSize) return 0;
    return load_u32(pending.data() + 8);
}

// Returns nothing both when more bytes are needed and when the header is bad; only error tells the
// two apart. The type is passed on unchecked.
std::optional<ControlReader::Message> ControlReader::next() {
    if (pending.size() < kFrameSize) return std::nullopt;
    const uint32_t magic = load_u32(pending.data()), type = load_u32(pending.data() + 4);
    const size_t length = frame_body_length();
    if (magic != kMagic || length > kMaxBody) {
        error = SORV_ERR_INVALID_ARG;
        return std::nullopt;
    }
    if (pending.size() < kFrameSize + length) return std::nullopt;
    // The body is copied out before the erase, which invalidates both iterators.
    const auto body = pending.begin() + kFrameSize, end = body + static_cast<long>(length);
    Message m{static_cast<MsgType>(type), std::vector<uint8_t>(body, end)};
    pending.erase(pending.begin(), end);
    return m;
}

// The body is always 88 bytes: 48 up to the congestion field, 36 of impairment and 4 for the ping
// flag.
std::vector<uint8_t> encode_request(const RunRequest &q) {
    Writer w;
    w.u64(q.amount);
    w.u32(q.duration_ms);
    w.u64(q.data_seed);
    w.u32(q.channels);
    w.u32(static_cast<uint32_t>(q.direction));
    w.u32(static_cast<uint32_t>(q.kind));
    w.u32(q.payload);
    w.u32(q.ack_threshold);
    w.u32(static_cast<uint32_t>(q.send_buffer));
    w.u32(static_cast<uint32_t>(q.congestion));
    put_impairment(w, q.impairment);
    w.u32(q.ping_beside ? 1 : 0);
    return w.out;
}

// On false, q may already be partly overwritten and must not be used.
bool decode_request(const std::vector<uint8_t> &body, RunRequest &q) {
    Reader r{body};
    q.amount = r.u64();
    q.duration_ms = r.u32();
    q.data_seed = r.u64();
    q.channels = r.u32();
    const uint32_t direction = r.u32(), kind = r.u32();
    q.payload = r.u32();
    q.ack_threshold = r.u32();
    q.send_buffer = static_cast<int32_t>(r.u32());
    q.congestion = static_cast<int32_t>(r.u32());
    get_impairment(r, q.impairment);
    const uint32_t ping_beside = r.u32();
    // The raw numbers are tested before they are cast, so no value outside the accepted ones
    // becomes an enum.
    if (!r.done() || direction > 2 || kind > 1 || ping_beside > 1 || (ping_beside && kind != 0)) return false;
    q.ping_beside = ping_beside == 1;
    q.direction = static_cast<Direction>(direction);
    q.kind = static_cast<RunKind>(kind);
    return q.channels >= 1 && data_channel_count(q) <= kMaxSessionChannels;
}

// Each list is preceded by its length. A stream takes 56 bytes, so one received and none sent
// gives 4 + 56 + 4 + 56 for the seven counters + 16 = 136.
std::vector<uint8_t> encode_report(const RunReport &rep) {
    Writer w;
    w.u32(static_cast<uint32_t>(rep.received.size()));
    for (const auto &s : rep.received) put_stream(w, s);
    w.u32(static_cast<uint32_t>(rep.sent.size()));
    for (const auto &s : rep.sent) put_stream(w, s);
    for (auto field : kCounterFields) w.u64(rep.counters.*field);
    w.u64(rep.cpu_us);
    w.u64(rep.echoed);
    return w.out;
}

bool decode_report(const std::vector<uint8_t> &body, RunReport &rep) {
    Reader r{body};
    auto streams = [&](std::vector<StreamResult> &v) {
        uint32_t n = r.u32();
        // The count comes from the peer, so it is bounded before it sizes the vector.
        if (n > kMaxSessionChannels) {
            n = 0;
            r.ok = false;
        }
        v.assign(n, StreamResult{});
        for (auto &s : v) get_stream(r, s);
    };
    streams(rep.received);
    streams(rep.sent);
    for (auto field : kCounterFields) rep.counters.*field = r.u64();
    rep.cpu_us = r.u64();
    rep.echoed = r.u64();
    return r.done();
}

std::vector<uint8_t> encode_figures(const SenderFigures &f) {
    Writer w;
    put_figures(w, f);
    return w.out;
}

bool decode_figures(const std::vector<uint8_t> &body, SenderFigures &f) {
    Reader r{body};
    get_figures(r, f);
    return r.done();
}

bool sends_forward(const RunRequest &r) { return r.direction != Direction::Reverse; }
bool sends_reverse(const RunRequest &r) { return r.direction != Direction::Forward; }

bool times_pings(const RunRequest &r) { return r.kind == RunKind::Ping || r.ping_beside; }

// A ping run uses one channel whatever channels says. Four channels in both directions with a ping
// beside them make 4 * 2 + 1 = 9.
uint32_t data_channel_count(const RunRequest &r) {
    if (r.kind == RunKind::Ping) return 1;
    return r.channels * (r.direction == Direction::Both ? 2 : 1) + (r.ping_beside ? 1 : 0);
}

// The number just after the last bulk channel: 9 in the same example.
uint8_t ping_session_channel(const RunRequest &r) {
    return static_cast<uint8_t>(1 + r.channels * (r.direction == Direction::Both ? 2 : 1));
}

// Numbers start at 1. With four channels in both directions, forward streams get 1 to 4 and
// reverse ones 5 to 8; a run in reverse only starts at 1 again.
uint8_t stream_session_channel(const RunRequest &r, bool reverse, uint32_t k) {
    const uint32_t base = reverse && r.direction == Direction::Both ? r.channels : 0;
    return static_cast<uint8_t>(1 + base + k);
}

// The subtraction is unsigned, so before must be the earlier snapshot of the same counters or the
// result wraps.
MeskCounters counters_delta(const MeskCounters &after, const MeskCounters &before) {
    MeskCounters d{};
    for (auto field : kCounterFields) d.*field = after.*field - before.*field;
    return d;
}

} // namespace perf
