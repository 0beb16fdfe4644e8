#include "perf_wire.h"

#include "channel_io.h"
#include "progress.h"

#include <sorv.h>

#include <cstring>

namespace perf {

namespace {

constexpr uint32_t kMagic = 0x46525053; // "SPRF"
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

void put_stream(Writer &w, const StreamResult &s) {
    w.u64(s.bytes);
    w.u64(s.hash);
    w.u32(static_cast<uint32_t>(s.error));
    w.u32(static_cast<uint32_t>(s.window));
}

void get_stream(Reader &r, StreamResult &s) {
    s.bytes = r.u64();
    s.hash = r.u64();
    s.error = static_cast<int32_t>(r.u32());
    s.window = static_cast<int32_t>(r.u32());
}

// The MeskCounters fields in one place, for encoding and differences.
constexpr uint64_t MeskCounters::*kCounterFields[] = {
    &MeskCounters::written,      &MeskCounters::delivered,          &MeskCounters::dropped_loss,
    &MeskCounters::duplicated,   &MeskCounters::reordered,          &MeskCounters::dropped_queue_full,
    &MeskCounters::dropped_closed,
};

// Reads exactly out.size() bytes; see receive_message for the results.
int32_t read_exact(int32_t id, int32_t sid, std::span<uint8_t> out, uint64_t deadline_us) {
    size_t got = 0;
    while (got < out.size()) {
        int32_t n = Sorv_Read(id, out.data() + got, static_cast<int32_t>(out.size() - got),
                              kReadSliceMs);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n != SORV_ERR_TIMEOUT) return n;
        int32_t session = Mesk_Check_Session_Status(sid);
        if (session < 0) return session;
        if (deadline_us && tools::monotonic_us() > deadline_us) return SORV_ERR_TIMEOUT;
    }
    return 0;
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

int32_t receive_message(int32_t id, int32_t sid, MsgType type, uint32_t timeout_ms,
                        std::vector<uint8_t> &body) {
    uint64_t deadline = timeout_ms ? tools::monotonic_us() + uint64_t{timeout_ms} * 1000 : 0;
    std::vector<uint8_t> frame(12);
    int32_t rc = read_exact(id, sid, frame, deadline);
    if (rc < 0) return rc;
    Reader r{frame};
    uint32_t magic = r.u32(), got_type = r.u32(), length = r.u32();
    if (magic != kMagic || got_type != static_cast<uint32_t>(type) || length > kMaxBody)
        return SORV_ERR_INVALID_ARG;
    body.assign(length, 0);
    return read_exact(id, sid, body, deadline);
}

std::vector<uint8_t> encode_request(const RunRequest &q) {
    Writer w;
    w.u64(q.amount);
    w.u64(q.data_seed);
    w.u32(q.channels);
    w.u32(q.both_ways);
    w.u32(q.payload);
    w.u32(q.ack_threshold);
    w.u32(static_cast<uint32_t>(q.send_buffer));
    put_impairment(w, q.impairment);
    return w.out;
}

bool decode_request(const std::vector<uint8_t> &body, RunRequest &q) {
    Reader r{body};
    q.amount = r.u64();
    q.data_seed = r.u64();
    q.channels = r.u32();
    q.both_ways = r.u32();
    q.payload = r.u32();
    q.ack_threshold = r.u32();
    q.send_buffer = static_cast<int32_t>(r.u32());
    get_impairment(r, q.impairment);
    return r.done() && q.channels >= 1 && q.channels <= kMaxDataChannels && q.both_ways <= 1;
}

std::vector<uint8_t> encode_report(const RunReport &rep) {
    Writer w;
    w.u32(static_cast<uint32_t>(rep.received.size()));
    for (const auto &s : rep.received) put_stream(w, s);
    w.u32(static_cast<uint32_t>(rep.sent.size()));
    for (const auto &s : rep.sent) put_stream(w, s);
    for (auto field : kCounterFields) w.u64(rep.counters.*field);
    w.u64(rep.cpu_us);
    return w.out;
}

bool decode_report(const std::vector<uint8_t> &body, RunReport &rep) {
    Reader r{body};
    auto streams = [&](std::vector<StreamResult> &v) {
        uint32_t n = r.u32();
        if (n > kMaxDataChannels) {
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
    return r.done();
}

MeskCounters counters_delta(const MeskCounters &after, const MeskCounters &before) {
    MeskCounters d{};
    for (auto field : kCounterFields) d.*field = after.*field - before.*field;
    return d;
}

} // namespace perf
