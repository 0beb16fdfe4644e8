/*
 * Builds the datagrams a fuzz run feeds to a channel, drawing every choice from the fuzzer's
 * input, so the same input and channel state give the same bytes again. The built path picks a
 * type, a conn_id and a sequence number, then a payload that suits the type, puts a header in
 * front and spoils one packet in four. The channel record is read for its marks and send list and
 * is not changed. The order of the draws matters: moving one changes what a saved input produces.
 */
#include "fuzz_packets.h"

#include <array>

#include "wire/packet_header.h"

namespace fuzz {
namespace {

using sorv::PktType;
using sorv::SeqNo;

constexpr size_t kMaxRawDatagram = 1500;
constexpr uint32_t kNear = 8;  // sequence numbers aimed within this of a mark

constexpr std::array kTypes{PktType::Hello,   PktType::Data,    PktType::Fin,     PktType::Reset,
                            PktType::Urgent,  PktType::Abort,   PktType::HelloAck, PktType::DataAck,
                            PktType::FinAck,  PktType::Sack,    PktType::CumAck,  PktType::UrgentAck,
                            PktType::AbortAck, PktType::Exit};

// One draw in sixteen gives an arbitrary byte, which may name no known type.
uint8_t pick_type(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegral<uint8_t>();
    return uint8_t(kTypes[in.ConsumeIntegralInRange<size_t>(0, kTypes.size() - 1)]);
}

// Draws 3 to 5 fall to the default, so half the range yields the local id.
uint8_t pick_conn_id(FuzzedDataProvider &in, const sorv::ChannelRecord &ch) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return ch.peer_conn_id;
    case 1: return 0;
    case 2: return in.ConsumeIntegral<uint8_t>();
    default: return ch.local_conn_id;
    }
}

// The k-th node of a list (k counted modulo its length), or null when empty.
const sorv::PacketNode *nth_node(const sorv::PacketNode *head, uint32_t k) {
    uint32_t len = 0;
    for (const sorv::PacketNode *n = head; n; n = n->next) ++len;
    if (len == 0) return nullptr;
    // Reducing k lets a caller pass any byte: with 3 nodes, k = 7 gives the node at index 1.
    k %= len;
    while (k--) head = head->next;
    return head;
}

// Steps one at a time so that the carry from lo into hi is left to seqno_advance; s is a copy, so
// the channel's own mark stays put.
SeqNo shifted(SeqNo s, uint32_t by) {
    while (by--) sorv::seqno_advance(s);
    return s;
}

SeqNo pick_seq(FuzzedDataProvider &in, const sorv::ChannelRecord &ch) {
    // Drawn before the switch, so even the cases that ignore it use up input.
    const uint32_t near = in.ConsumeIntegralInRange<uint32_t>(0, kNear);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return sorv::kFinSeq;
    case 1: return SeqNo{in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
    case 2: return shifted(ch.send.next_seq, near);
    case 3:
        if (const sorv::PacketNode *n = nth_node(ch.send.list, in.ConsumeIntegral<uint8_t>())) return node_seq(*n);
        return ch.send.next_seq;
    case 4: return SeqNo{sorv::kSeqLoLast - near, ch.recv.next_seq.hi};  // about to wrap into hi
    default: return shifted(ch.recv.next_seq, near);
    }
}

void store_seq(uint8_t *p, SeqNo s) {
    sorv::store_le32(p, s.lo);
    sorv::store_le32(p + 4, s.hi);
}

// A SACK payload: a range count that may lie, then four ranges.
std::vector<uint8_t> sack_payload(FuzzedDataProvider &in, const sorv::ChannelRecord &ch) {
    std::vector<uint8_t> p(sorv::kSackPayloadSize);
    sorv::store_le32(p.data(), in.ConsumeIntegral<uint8_t>() == 0 ? in.ConsumeIntegral<uint32_t>() : 0);
    // The count may be -1, or exceed the ranges that follow.
    sorv::store_le32(p.data() + 4, uint32_t(in.ConsumeIntegralInRange<int32_t>(-1, 6)));
    // Range r fills 16 bytes from 8 + 16r, so r = 2 starts at 40; its two ends are picked
    // independently and may be in reverse order.
    for (size_t r = 0; r < size_t(sorv::kSackMaxRanges); ++r) {
        store_seq(p.data() + 8 + r * 16, pick_seq(in, ch));
        store_seq(p.data() + 16 + r * 16, pick_seq(in, ch));
    }
    return p;
}

std::vector<uint8_t> data_payload(FuzzedDataProvider &in) {
    const size_t len = in.ConsumeIntegralInRange<size_t>(0, sorv::kMaxPayload);
    std::vector<uint8_t> p(len);
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    // One input byte seeds the whole payload, leaving the rest for other choices; seed 250 gives
    // 250, 7, 20.
    for (size_t i = 0; i < len; ++i) p[i] = uint8_t(seed + i * 13);
    return p;
}

std::vector<uint8_t> payload_for(FuzzedDataProvider &in, uint8_t type, const sorv::ChannelRecord &ch) {
    if (type == uint8_t(PktType::Sack)) return sack_payload(in, ch);
    if (type == uint8_t(PktType::Data) || type == uint8_t(PktType::Urgent)) return data_payload(in);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));
    return {};
}

// Header fields the builder may get wrong on purpose: length, version,
// magic, and bytes trailing the announced payload.
void spoil(FuzzedDataProvider &in, std::vector<uint8_t> &d) {
    const uint8_t what = in.ConsumeIntegral<uint8_t>();
    if (what & 0x01) sorv::hdr_set_length(d.data(), in.ConsumeIntegral<uint16_t>());
    if (what & 0x02) sorv::hdr_set_version(d.data(), in.ConsumeIntegral<uint8_t>());
    if ((what & 0x0C) == 0x0C) d[in.ConsumeIntegralInRange<size_t>(0, 3)] ^= 0x01;
    if (what & 0x10) d.resize(d.size() + in.ConsumeIntegralInRange<size_t>(1, 16), 0xA5);
    // Cutting comes last because the edits above index into a complete header; the result may be
    // empty.
    if ((what & 0x60) == 0x60) d.resize(in.ConsumeIntegralInRange<size_t>(0, d.size()));
}

}  // namespace

std::vector<uint8_t> raw_datagram(FuzzedDataProvider &in) {
    return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxRawDatagram));
}

std::vector<uint8_t> built_datagram(FuzzedDataProvider &in, const sorv::ChannelRecord &ch) {
    const uint8_t type = pick_type(in);
    const uint8_t conn_id = pick_conn_id(in, ch);
    const SeqNo seq = pick_seq(in, ch);
    const std::vector<uint8_t> payload = payload_for(in, type, ch);
    sorv::HeaderBytes h = sorv::header_make(PktType(type), conn_id, seq, uint16_t(payload.size()));
    sorv::hdr_set_transmissions(h.data(), in.ConsumeIntegral<uint8_t>());
    std::vector<uint8_t> d(h.begin(), h.end());
    d.insert(d.end(), payload.begin(), payload.end());
    // Once the input has run out this draw is 0, but spoil then reads 0 as well and changes
    // nothing.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) spoil(in, d);
    return d;
}

}  // namespace fuzz
