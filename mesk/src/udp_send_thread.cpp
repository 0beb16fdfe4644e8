// The send thread's loop, its wake-ups and its end (udp_send_thread.h).
#include "udp_send_thread.h"

#include <memory>
#include <new>

#include "udp.h"
#include "udp_protect_pool.h"

namespace mesk {
namespace {

// Threads that seal beside the send thread.
constexpr uint32_t kSealHelpers = 2;

// Sleeps until a flush is due or the thread is to end; true when this is
// the last flush (stopping).
bool wait_due(UdpSendThread &t) {
    std::unique_lock lock(t.mu);
    if (!t.due && !t.stop) {
        t.asleep.store(true, std::memory_order_relaxed);
        t.wake.wait(lock, [&] { return t.due || t.stop; });
        t.asleep.store(false, std::memory_order_relaxed);
    }
    t.due = false;
    return t.stop;
}

// The pool whose helpers seal each batch while the thread sends what is
// sealed; null (the thread seals alone) when there is no memory for it.
std::unique_ptr<OpenPool> sealing_pool() {
    std::unique_ptr<OpenPool> pool(new (std::nothrow) OpenPool);
    if (!pool) return nullptr;
    pool->open = send_job_seal;
    pool->helpers_wanted = kSealHelpers;
    return pool;
}

void *send_main(void *arg) {
    auto *owner = static_cast<std::shared_ptr<UdpEndpoint> *>(arg);
    os_thread_set_name("mesk_udp_send");
    UdpEndpoint &ep = **owner;
    std::unique_ptr<OpenPool> sealing = sealing_pool();
    for (bool last = false; !last;) {
        last = wait_due(ep.sender);
        endpoint_flush(ep, sealing.get());
    }
    if (sealing) open_pool_stop(*sealing);
    delete owner;
    return nullptr;
}

} // namespace

bool send_thread_start(UdpEndpoint &ep) {
    auto *owner = new (std::nothrow) std::shared_ptr<UdpEndpoint>(ep.shared_from_this());
    if (!owner) return false;
    if (!os_thread_start(&ep.sender.thread, send_main, owner)) {
        delete owner;
        return false;
    }
    ep.sender.started = true;
    return send_queue_set_handoff(ep.sendq, true) == 0;
}

void send_thread_poke(UdpSendThread &t) {
    std::lock_guard lock(t.mu);
    t.due = true;
    if (t.asleep.load(std::memory_order_relaxed)) t.wake.notify_one();
}

void send_thread_stop(UdpEndpoint &ep) {
    UdpSendThread &t = ep.sender;
    if (!t.started) return;
    send_queue_set_handoff(ep.sendq, false);
    {
        std::lock_guard lock(t.mu);
        t.stop = true;
        t.wake.notify_one();
    }
    t.started = false;
    if (os_thread_is_current(t.thread)) return os_thread_detach(t.thread);
    os_thread_join(t.thread);
}

} // namespace mesk
