// The sealer thread takes every entry queued so far in one look, seals and
// queues them outside the mutex (writers only fill entries beyond them),
// then frees them; it sleeps when the ring is empty, and a writer wakes it
// only then.
#include "udp_protect_sealer.h"

#include <cstring>
#include <new>

#include "udp_protect.h"

namespace mesk {
namespace {

bool drained(const SealerState &st) { return st.count == 0 && st.sealing == 0; }

// Thread: seals the entries it took, in order, and lets their sessions go.
void seal_taken(SealerState &st, uint32_t first, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        SealerEntry &e = st.ring[(first + i) % kSealerEntries];
        sealer_send(*e.link, e.link, {e.frame, e.size}, e.send);
        e.link.reset(); // may end the endpoint: the state stays through the thread's share
    }
}

void *sealer_main(void *arg) {
    auto *owner = static_cast<std::shared_ptr<SealerState> *>(arg);
    const std::shared_ptr<SealerState> keep = std::move(*owner);
    delete owner;
    SealerState &st = *keep;
    os_thread_set_name("mesk_udp_seal");
    std::unique_lock lock(st.mu);
    for (;;) {
        st.asleep = true;
        st.work.wait(lock, [&] { return st.count != 0 || st.stop; });
        st.asleep = false;
        if (st.count == 0) break; // stopping, and all sealed
        const uint32_t first = st.head, n = st.count;
        st.sealing = n;
        lock.unlock();
        seal_taken(st, first, n);
        lock.lock();
        st.head = (first + n) % kSealerEntries;
        st.count -= n;
        st.sealing = 0;
        st.space.notify_all();
        if (drained(st)) st.idle.notify_all();
    }
    return nullptr;
}

// Mutex held: starts the thread at the first write.
bool start(SealerState &st, const std::shared_ptr<SealerState> &self) {
    if (st.started) return true;
    if (st.failed) return false;
    st.ring.reset(new (std::nothrow) SealerEntry[kSealerEntries]);
    auto *owner = st.ring ? new (std::nothrow) std::shared_ptr<SealerState>(self) : nullptr;
    if (!owner || !os_thread_start(&st.thread, sealer_main, owner)) {
        delete owner;
        st.failed = true;
        return false;
    }
    st.started = true;
    return true;
}

} // namespace

bool sealer_push(Sealer &s, const std::shared_ptr<Link> &link, std::span<const char> header,
                 std::span<const char> body, SealerSend send) {
    SealerState &st = *s.state;
    std::unique_lock lock(st.mu);
    if (!st.stop && start(st, s.state)) st.space.wait(lock, [&] { return st.count < kSealerEntries || st.stop; });
    if (st.stop || !st.started) {
        // Sealed by the caller, after what the thread still holds.
        st.idle.wait(lock, [&] { return drained(st); });
        return false;
    }
    SealerEntry &e = st.ring[(st.head + st.count) % kSealerEntries];
    e.link = link;
    e.send = send;
    e.size = static_cast<uint16_t>(header.size() + body.size());
    std::memcpy(e.frame, header.data(), header.size());
    std::memcpy(e.frame + header.size(), body.data(), body.size());
    ++st.count;
    if (st.asleep) st.work.notify_one();
    return true;
}

void sealer_drain(Sealer &s) {
    SealerState &st = *s.state;
    std::unique_lock lock(st.mu);
    st.idle.wait(lock, [&] { return drained(st); });
}

void sealer_stop(Sealer &s) {
    SealerState &st = *s.state;
    std::unique_lock lock(st.mu);
    const bool running = st.started && !st.stop;
    st.stop = true;
    if (!running) return;
    st.work.notify_one();
    // On the thread itself (its last session let the endpoint go) it is let
    // go: it ends once it has sealed what it holds.
    if (os_thread_is_current(st.thread)) return os_thread_detach(st.thread);
    st.idle.wait(lock, [&] { return drained(st); });
    lock.unlock();
    os_thread_join(st.thread);
}

Sealer::~Sealer() {
    if (state) sealer_stop(*this);
}

void sealer_send(Link &link, const std::shared_ptr<Link> &keep, std::span<const char> frame, SealerSend send) {
    UdpEndpoint &ep = *udp_state(link).ep;
    alignas(8) char sealed[kWireMaxDatagram];
    size_t size = protect_seal(link, frame.first(kWireHeader), frame.subspan(kWireHeader), sealed);
    if (size == 0) {
        std::memcpy(sealed, frame.data(), kWireHeader); // counters spent: the bare header, which the peer drops
        size = kWireHeader;
    }
    std::unique_lock queue(ep.sendq.mu, std::defer_lock);
    SendSlot *slot = endpoint_reserve(ep, queue);
    std::memcpy(slot->bytes, sealed, size);
    slot->size_bytes = static_cast<uint16_t>(size);
    endpoint_commit(ep, queue, slot, link, keep, send == SealerSend::WithBatch ? SendWhen::AtBatchEnd : SendWhen::ByRules);
}

} // namespace mesk
