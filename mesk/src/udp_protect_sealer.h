// Sealing a protected endpoint's datagrams on a thread of their own.
// A session's datagrams are written under the SessionLock, which the whole
// process shares; sealing them there would make every other thread wait
// for the cipher. So a write of a protected session only copies its plain
// datagram into the endpoint's sealer, in order, and returns; the sealer
// thread seals each and queues it to be sent as the write would have
// (written on the receive thread: with the end of its batch, which waits
// for the sealer first; elsewhere: by the send queue's rules). One FIFO for
// the endpoint keeps every session's data in the order it was written; a
// control datagram (KEEPALIVE, CLOSE) waits for the FIFO to empty, then is
// sealed and sent by its caller, so nothing written before it follows it.
//
// The thread starts with the first write; when it cannot, or the endpoint
// is stopping, writes seal in the caller as before. Its state is shared
// with the thread, so that the thread may end the endpoint's last session
// itself (letting go of what it sent) and still return safely.
#ifndef MESK_UDP_PROTECT_SEALER_H
#define MESK_UDP_PROTECT_SEALER_H

#include <condition_variable>
#include <span>
#include <memory>
#include <mutex>

#include "os.h"
#include "udp.h"

namespace mesk {

constexpr uint32_t kSealerEntries = 256;

enum class SealerSend : uint8_t { WithBatch, ByRules };

struct SealerEntry {
    std::shared_ptr<Link> link;
    SealerSend send = SealerSend::ByRules;
    uint16_t size = 0;
    char frame[kWireMaxDatagram]; // the plain datagram: header and body
};

struct SealerState {
    std::mutex mu; // guards the rest
    std::condition_variable work, space, idle;
    std::unique_ptr<SealerEntry[]> ring;
    uint32_t head = 0, count = 0;
    uint32_t sealing = 0; // entries from head on that the thread is sealing
    bool asleep = false;  // the thread waits for work
    bool stop = false, failed = false, started = false;
    OsThread thread;
};

struct Sealer {
    std::shared_ptr<SealerState> state;
    Sealer() = default;
    Sealer(const Sealer &) = delete;
    Sealer &operator=(const Sealer &) = delete;
    ~Sealer();
};

// Queues the plain datagram (header and body) for sealing; false when the
// caller must seal it itself (no sealer thread).
bool sealer_push(Sealer &s, const std::shared_ptr<Link> &link, std::span<const char> header,
                 std::span<const char> body, SealerSend send);
// Returns once everything queued so far has been sealed and queued to send.
void sealer_drain(Sealer &s);
// Drains, then ends the thread; writes after it seal in the caller.
void sealer_stop(Sealer &s);

// Seals and queues one plain datagram as `send` says.
void sealer_send(Link &link, const std::shared_ptr<Link> &keep, std::span<const char> frame, SealerSend send);

} // namespace mesk

#endif
