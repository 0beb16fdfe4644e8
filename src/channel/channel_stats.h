// Counters of one channel's traffic, reported by Sorv_Get_Channel_Stats.
//
// They live in a record of their own inside the channel record, so that
// the code that moves them about keeps them together, and each is bumped on
// one line at the point where what it counts happens:
// - data_sent / data_retransmitted: transmit_node, on a DATA or URGENT
//   datagram the session library took; a node sent before counts as a
//   retransmission, one whose earlier attempts all failed does not;
// - bytes_written: Sorv_Write, the bytes it accepted;
// - bytes_acked: the send list's removal accounting, the payload of every
//   node an acknowledgement removed (a FIN carries none);
// - bytes_read: Sorv_Read's copy;
// - acks_sent: the reply queue's flush (DATA_ACK, URGENT_ACK, FIN_ACK,
//   HELLO_ACK, ABORT_ACK) and the direct CUM_ACK / SACK sends, each on a
//   write the session library took;
// - acks_received: the dispatcher, for every acknowledgement it hands to a
//   handler.
//
// The sender thread flushes replies without the SessionLock, so every
// counter is an atomic (Shared<>) and every bump an atomic add; the query
// reads them without tearing. A slot reset zeroes them with the record.
#pragma once

#include <cstdint>

#include "core/shared_field.h"
#include "wire/packet_header.h"

namespace sorv {

struct AckCounters {
    Shared<uint64_t> data_ack;
    Shared<uint64_t> cum_ack;
    Shared<uint64_t> sack;
    Shared<uint64_t> urgent_ack;
    Shared<uint64_t> fin_ack;
    Shared<uint64_t> hello_ack;
    Shared<uint64_t> abort_ack;
};

struct ChannelStats {
    Shared<uint64_t> data_sent;           // DATA/URGENT first transmissions
    Shared<uint64_t> data_retransmitted;  // their second and later transmissions
    Shared<uint64_t> bytes_written;
    Shared<uint64_t> bytes_acked;
    Shared<uint64_t> bytes_read;
    AckCounters acks_sent;
    AckCounters acks_received;
};

// The counter of an acknowledgement type, or null for any other type.
constexpr Shared<uint64_t> *ack_counter(AckCounters &c, uint8_t type) noexcept {
    switch (PktType(type)) {
    case PktType::DataAck: return &c.data_ack;
    case PktType::CumAck: return &c.cum_ack;
    case PktType::Sack: return &c.sack;
    case PktType::UrgentAck: return &c.urgent_ack;
    case PktType::FinAck: return &c.fin_ack;
    case PktType::HelloAck: return &c.hello_ack;
    case PktType::AbortAck: return &c.abort_ack;
    default: return nullptr;
    }
}

// Counts one acknowledgement of the header's type; other types count nothing.
inline void count_ack(AckCounters &c, const uint8_t *header) noexcept {
    if (Shared<uint64_t> *n = ack_counter(c, hdr_type(header))) *n += 1;
}

// Counts one DATA/URGENT transmission the session library took; sent_before
// is the node's state before this one. Other types count nothing.
inline void count_data_transmission(ChannelStats &s, const uint8_t *header, bool sent_before) noexcept {
    if (!hdr_is(header, PktType::Data) && !hdr_is(header, PktType::Urgent)) return;
    (sent_before ? s.data_retransmitted : s.data_sent) += 1;
}

}  // namespace sorv
