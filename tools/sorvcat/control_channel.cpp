/*
 * Encodes the end-of-run messages into fixed 12-byte records, checks and decodes them, and moves
 * them over a channel. A send writes and flushes in one call. A receive does one read and keeps a
 * partial message in the caller's inbox, so the same inbox must come back on the next call for
 * that channel.
 */
#include "control_channel.h"

#include <sorv.h>

namespace cat {

namespace {

constexpr uint8_t kTag0 = 'S', kTag1 = 'C', kVersion = 1;
constexpr uint8_t kSessionChannels = 32;

bool known_kind(uint8_t kind) {
    return kind == uint8_t(ControlKind::Done) || kind == uint8_t(ControlKind::Bye);
}

} // namespace

uint8_t control_session_channel(uint8_t data_session_channel) {
    return uint8_t((data_session_channel + 1) % kSessionChannels);
}

ControlBytes control_encode(const ControlMessage &m) {
    ControlBytes b{kTag0, kTag1, kVersion, uint8_t(m.kind)};
    // Lowest byte first: a count of 258 gives b[4] = 2 and b[5] = 1.
    for (size_t i = 0; i < 8; ++i) b[4 + i] = uint8_t(m.count >> (8 * i));
    return b;
}

std::optional<ControlMessage> control_decode(const ControlBytes &b) {
    if (b[0] != kTag0 || b[1] != kTag1 || b[2] != kVersion || !known_kind(b[3])) return std::nullopt;
    ControlMessage m{ControlKind(b[3]), 0};
    for (size_t i = 0; i < 8; ++i) m.count |= uint64_t(b[4 + i]) << (8 * i);
    if (m.kind == ControlKind::Bye && m.count != 0) return std::nullopt;
    return m;
}

int32_t control_send(int32_t id, const ControlMessage &m) {
    const ControlBytes b = control_encode(m);
    int32_t rc = Sorv_Write(id, b.data(), int32_t(b.size()));
    if (rc < 0) return rc;
    rc = Sorv_Flush(id);
    return rc < 0 ? rc : 0;
}

ControlReceipt control_receive(int32_t id, ControlInbox &inbox, int32_t timeout_ms) {
    ControlReceipt r;
    const int32_t n = Sorv_Read(id, inbox.bytes.data() + inbox.have,
                                int32_t(kControlMessageSize - inbox.have), timeout_ms);
    // A timeout keeps code at 0 and what the inbox holds, so the caller can simply call again.
    if (n == SORV_ERR_TIMEOUT) return r;
    if (n < 0) {
        r.code = n;
        return r;
    }
    inbox.have += size_t(n);
    if (inbox.have < kControlMessageSize) return r;
    // Emptied before decoding, so that a malformed message is dropped whole and the next read
    // starts at byte 0.
    inbox.have = 0;
    r.message = control_decode(inbox.bytes);
    r.malformed = !r.message;
    return r;
}

} // namespace cat
