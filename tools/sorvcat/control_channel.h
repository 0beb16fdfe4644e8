// The control channel: beside its data channel every sorvcat opens a second
// channel, on the next session channel, that carries only the ending of the
// run. A channel has no half-close (a FIN ends it in both directions, and
// the receiver's writes then fail), so a side whose input has ended must not
// close the data channel while the peer may still be sending. It says so
// here instead, and the data channel is closed only once both sides are done.
//
// Messages are 12 bytes: 'S' 'C', the version, the kind, then a count as
// 64-bit little-endian.
//   DONE count  my input has ended after count bytes, every one of them
//               acknowledged; each side sends it once.
//   BYE         (connecting side only) I have your DONE, read count bytes
//               and my DONE is acknowledged: close when you are done too.
#ifndef SORV_CAT_CONTROL_CHANNEL_H
#define SORV_CAT_CONTROL_CHANNEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cat {

enum class ControlKind : uint8_t { Done = 1, Bye = 2 };

struct ControlMessage {
    ControlKind kind = ControlKind::Done;
    uint64_t count = 0; // DONE: bytes written to the data channel; BYE: 0
};

inline constexpr size_t kControlMessageSize = 12;
using ControlBytes = std::array<uint8_t, kControlMessageSize>;

// The session channel of the control channel beside data channel sc:
// the next one, 0 after 31.
uint8_t control_session_channel(uint8_t data_session_channel);

ControlBytes control_encode(const ControlMessage &m);
// The message, or nothing when the bytes are not one of this version.
std::optional<ControlMessage> control_decode(const ControlBytes &bytes);

// Writes one message and flushes it: 0 or the library's code.
int32_t control_send(int32_t id, const ControlMessage &m);

// The bytes of a message that has partly arrived.
struct ControlInbox {
    ControlBytes bytes{};
    size_t have = 0;
};

// One read of the control channel, waiting up to timeout_ms.
struct ControlReceipt {
    int32_t code = 0;                    // 0, or the read's code when the channel ended
    bool malformed = false;              // bytes that are no message arrived
    std::optional<ControlMessage> message;
};
ControlReceipt control_receive(int32_t id, ControlInbox &inbox, int32_t timeout_ms);

} // namespace cat

#endif
