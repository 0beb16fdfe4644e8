// The capture tap: a copy of every UDP session datagram this process sends
// and receives, written to a pcapng file for Wireshark.
//
// Off unless started (Mesk_Capture_Start, or MESK_CAPTURE=FILE at the first
// UDP endpoint). The hooks on the data path cost one relaxed load while it
// is off; while it is on they copy the datagram into a bounded queue under a
// short lock and return: a writer thread formats and writes what the queue
// holds, and a datagram that finds the queue full is dropped and counted,
// never waited for.
//
// Where it looks: an outgoing datagram is recorded when the session takes
// it from the writer (before the impairment, which stands for the path, and
// before a batch leaves), an incoming one as the socket hands it over, before
// any check (a BUNDLE as the datagrams it carries, each once it is found
// well formed); handshakes and keep-alives too. A protected session's datagrams
// are shown plain: outgoing before they are sealed, incoming once opened
// (what does not open is not shown).
#ifndef MESK_CAPTURE_H
#define MESK_CAPTURE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net.h"

namespace mesk {

enum class CaptureDirection : uint8_t { Inbound = 1, Outbound = 2 };

extern std::atomic<bool> g_capture_on;

// Starts the tap from MESK_CAPTURE once per process, if it is set.
void capture_start_from_env();

void capture_record(CaptureDirection dir, const sockaddr_storage &local, const sockaddr_storage &peer,
                    const char *bytes, size_t size);

// The hook the data path calls: nothing but a load while the tap is off.
inline void capture_datagram(CaptureDirection dir, const sockaddr_storage &local, const sockaddr_storage &peer,
                             const char *bytes, size_t size) {
    if (g_capture_on.load(std::memory_order_relaxed)) capture_record(dir, local, peer, bytes, size);
}

} // namespace mesk

#endif
