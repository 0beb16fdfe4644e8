// pcapng blocks in the writer's byte order (the section's byte-order magic
// tells readers which), the IP and UDP headers in network order.
#include "capture_pcapng.h"

#include <cstring>

namespace mesk {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkRawIp = 101;
constexpr uint16_t kOptEnd = 0, kOptFlags = 2;
constexpr size_t kIpv4Header = 20, kIpv6Header = 40, kUdpHeader = 8;
constexpr uint8_t kProtoUdp = 17, kHopLimit = 64;

void put16be(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

void append(PcapngBlock &b, const void *p, size_t n) {
    std::memcpy(b.bytes + b.size, p, n);
    b.size += n;
}
void append32(PcapngBlock &b, uint32_t v) { append(b, &v, 4); }
void append16(PcapngBlock &b, uint16_t v) { append(b, &v, 2); }
void pad4(PcapngBlock &b) {
    while (b.size % 4) b.bytes[b.size++] = 0;
}

// Closes a block begun with its type and a placeholder length.
bool finish_block(std::FILE *f, PcapngBlock &b) {
    const auto total = static_cast<uint32_t>(b.size + 4);
    std::memcpy(b.bytes + 4, &total, 4);
    append32(b, total);
    return std::fwrite(b.bytes, 1, b.size, f) == b.size;
}

// The ones'-complement sum of RFC 1071 over bytes, folded.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    return sum;
}
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// IP header of the record at out; returns its length.
size_t put_ip(uint8_t *out, const CaptureRecord &r, size_t udp_len) {
    const size_t addr = r.ipv6 ? 16 : 4;
    if (r.ipv6) {
        std::memset(out, 0, kIpv6Header);
        out[0] = 0x60;
        put16be(out + 4, uint16_t(udp_len));
        out[6] = kProtoUdp;
        out[7] = kHopLimit;
    } else {
        std::memset(out, 0, kIpv4Header);
        out[0] = 0x45;
        put16be(out + 2, uint16_t(kIpv4Header + udp_len));
        out[6] = 0x40; // don't fragment
        out[8] = kHopLimit;
        out[9] = kProtoUdp;
    }
    const size_t header = r.ipv6 ? kIpv6Header : kIpv4Header;
    std::memcpy(out + header - 2 * addr, r.src_ip, addr);
    std::memcpy(out + header - addr, r.dst_ip, addr);
    if (!r.ipv6) put16be(out + 10, fold(sum16(out, kIpv4Header, 0)));
    return header;
}

// UDP header. IPv4 allows checksum 0 (none), which spares the writer a pass
// over every datagram; IPv6 requires one, over the pseudo-header and what
// was kept.
void put_udp(uint8_t *out, const CaptureRecord &r, const uint8_t *bytes, size_t udp_len) {
    put16be(out, r.src_port);
    put16be(out + 2, r.dst_port);
    put16be(out + 4, uint16_t(udp_len));
    put16be(out + 6, 0);
    if (!r.ipv6) return;
    const size_t addr = 16;
    uint32_t sum = sum16(r.src_ip, addr, 0);
    sum = sum16(r.dst_ip, addr, sum) + kProtoUdp + uint32_t(udp_len);
    sum = sum16(out, kUdpHeader, sum);
    sum = sum16(bytes, r.kept_bytes, sum);
    const uint16_t c = fold(sum);
    put16be(out + 6, c == 0 ? 0xFFFF : c);
}

void block_start(PcapngBlock &b, uint32_t type) {
    b.size = 0;
    append32(b, type);
    append32(b, 0);
}

} // namespace

bool pcapng_write_head(std::FILE *f) {
    PcapngBlock shb, idb;
    block_start(shb, kSectionHeader);
    append32(shb, kByteOrderMagic);
    append16(shb, 1);
    append16(shb, 0);
    const int64_t unknown_length = -1;
    append(shb, &unknown_length, 8);
    block_start(idb, kInterfaceDescription);
    append16(idb, kLinkRawIp);
    append16(idb, 0);
    append32(idb, 0); // no snapshot length
    return finish_block(f, shb) && finish_block(f, idb);
}

bool pcapng_write_packet(std::FILE *f, const CaptureRecord &r, const uint8_t *bytes, PcapngBlock &b) {
    uint8_t headers[kIpv6Header + kUdpHeader];
    const size_t udp_len = kUdpHeader + r.size;
    const size_t ip = put_ip(headers, r, udp_len);
    put_udp(headers + ip, r, bytes, udp_len);
    block_start(b, kEnhancedPacket);
    append32(b, 0); // interface
    append32(b, uint32_t(r.wall_us >> 32));
    append32(b, uint32_t(r.wall_us));
    append32(b, uint32_t(ip + kUdpHeader + r.kept_bytes));
    append32(b, uint32_t(ip + kUdpHeader + r.size));
    append(b, headers, ip + kUdpHeader);
    append(b, bytes, r.kept_bytes);
    pad4(b);
    append16(b, kOptFlags);
    append16(b, 4);
    append32(b, r.direction); // bits 0-1: 1 inbound, 2 outbound
    append16(b, kOptEnd);
    append16(b, 0);
    return finish_block(f, b);
}

} // namespace mesk
