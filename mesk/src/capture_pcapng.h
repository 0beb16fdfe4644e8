// The pcapng blocks of the capture tap: one section, one interface of raw
// IP packets (link type 101), and an enhanced packet block per datagram with
// its wall-clock time in microseconds and its direction in the flags word.
// Each datagram is wrapped in the IPv4 or IPv6 and UDP headers it had on the
// wire (addresses and ports of the socket and the peer), so Wireshark shows
// the session's addresses and hands the datagram to the UDP dissectors.
#ifndef MESK_CAPTURE_PCAPNG_H
#define MESK_CAPTURE_PCAPNG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "udp_wire.h"

namespace mesk {

// What the hook noted of one datagram; its kept bytes follow it in the queue.
struct CaptureRecord {
    uint64_t wall_us = 0;
    uint8_t direction = 0; // CaptureDirection
    bool ipv6 = false;
    uint16_t src_port = 0, dst_port = 0; // host order
    uint8_t src_ip[16]{}, dst_ip[16]{};
    uint32_t size = 0;       // the datagram's length
    uint32_t kept_bytes = 0; // what was copied: at most kCaptureMaxBytes
};
// The most of one datagram that is kept: one byte beyond the largest, as
// the receive buffers hold.
constexpr size_t kCaptureMaxBytes = kWireMaxDatagram + 1;

// Section header and interface description; false when the write failed.
bool pcapng_write_head(std::FILE *f);
// Room for the largest block: an enhanced packet block of the largest record.
struct PcapngBlock {
    size_t size = 0;
    uint8_t bytes[96 + kCaptureMaxBytes];
};

// `scratch` is the block's room, reused from packet to packet.
bool pcapng_write_packet(std::FILE *f, const CaptureRecord &r, const uint8_t *bytes, PcapngBlock &scratch);

} // namespace mesk

#endif
