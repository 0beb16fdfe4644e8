// The send thread of a protected endpoint: it seals and sends what the
// endpoint's writers queue (udp_send_queue.h). Writers hold the SessionLock,
// which the whole process shares, so the cipher runs here instead, one
// batch while the writers fill the next.
//
// It numbers each batch's datagrams in leaving order and shares the
// cipher with a sealing helper thread (the pool of udp_protect_pool.h):
// one thread alone could not seal a clean link's bulk transfer as fast as
// an unprotected session sends it.
//
// A writer (or a receive thread that found another flush running) pokes
// it; it flushes until the queue is empty, then sleeps until the next
// poke. It does not spin: an idle endpoint costs nothing, and a poke of an
// awake thread costs the poker one uncontended mutex.
//
// Threads: the thread alone runs the loop; `mu` guards `due` and `stop`.
// It holds the endpoint (as the receive thread does) until endpoint_stop
// ends it.
#ifndef MESK_UDP_SEND_THREAD_H
#define MESK_UDP_SEND_THREAD_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "os.h"

namespace mesk {

struct UdpEndpoint;

struct UdpSendThread {
    std::mutex mu;
    std::condition_variable wake;
    bool due = false;  // a flush is asked for
    bool stop = false; // end after one more flush
    std::atomic<bool> asleep{false};
    OsThread thread;
    bool started = false; // endpoint_open and endpoint_stop only
};

// Starts the endpoint's send thread and hands its writers' flushes to it;
// false when the system refuses a thread (the writers then flush
// themselves, sealing as they go).
bool send_thread_start(UdpEndpoint &ep);
// Asks for a flush.
void send_thread_poke(UdpSendThread &t);
// Ends the thread once it has sent what was queued; writers flush
// themselves after it.
void send_thread_stop(UdpEndpoint &ep);

} // namespace mesk

#endif
