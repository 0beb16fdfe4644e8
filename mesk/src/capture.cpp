// The capture tap's queue, writer thread and switches.
//
// Two queues of kQueueBytes: the hooks append to one under the tap's mutex
// (a record and the datagram's bytes, so that an acknowledgement takes
// little room and a data packet its size), the writer swaps it for the
// other, empty one every few milliseconds (sooner when it is a quarter
// full) and writes the full one to the file with the mutex released. A hook
// that finds no room drops the datagram and counts it. The tap lives until the process ends (hooks may still run on other
// threads while it stops), and an exit handler flushes a tap that is still
// running.
#include "capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "capture_pcapng.h"
#include "os.h"

namespace mesk {

std::atomic<bool> g_capture_on{false};

namespace {

constexpr size_t kQueueBytes = size_t{8} << 20;
// The writer looks at the queue this often; a hook wakes it sooner only when
// the queue is a quarter full, so that no datagram costs a wake-up of its own.
constexpr auto kWriterPeriod = std::chrono::milliseconds(5);
constexpr size_t kWakeAtBytes = kQueueBytes / 4;

// A record and its bytes, rounded up so that the next record is aligned.
constexpr size_t entry_bytes(size_t kept) {
    return (sizeof(CaptureRecord) + kept + alignof(CaptureRecord) - 1) & ~(alignof(CaptureRecord) - 1);
}
constexpr size_t kFileBufferBytes = size_t{1} << 20;

struct Tap {
    std::mutex mu; // guards the fields below, up to the counters
    std::condition_variable cv;
    uint8_t *filling = nullptr; // kQueueBytes each, aligned for CaptureRecord
    uint8_t *writing = nullptr;
    size_t filled = 0; // bytes of `filling` in use
    bool running = false;
    bool stopping = false;
    std::FILE *file = nullptr;
    OsThread writer;
    PcapngBlock block; // the writer thread's alone
    std::atomic<uint64_t> recorded{0}, dropped{0}, write_errors{0};
};

Tap *tap() {
    static Tap *const t = new (std::nothrow) Tap;
    return t;
}

uint64_t wall_now_us() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Address bytes and port (host order) of an IPv4 or IPv6 socket address.
uint16_t address_of(const sockaddr_storage &a, uint8_t *ip) {
    if (a.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        std::memcpy(ip, &in6.sin6_addr, 16);
        return ntohs(in6.sin6_port);
    }
    const auto &in4 = reinterpret_cast<const sockaddr_in &>(a);
    std::memcpy(ip, &in4.sin_addr, 4);
    return ntohs(in4.sin_port);
}

void fill_record(uint8_t *at, CaptureDirection dir, const sockaddr_storage &local, const sockaddr_storage &peer,
                 const char *bytes, size_t size) {
    CaptureRecord &r = *new (at) CaptureRecord;
    const bool out = dir == CaptureDirection::Outbound;
    r.wall_us = wall_now_us();
    r.direction = uint8_t(dir);
    r.ipv6 = peer.ss_family == AF_INET6;
    r.src_port = address_of(out ? local : peer, r.src_ip);
    r.dst_port = address_of(out ? peer : local, r.dst_ip);
    r.size = uint32_t(size);
    r.kept_bytes = uint32_t(size < kCaptureMaxBytes ? size : kCaptureMaxBytes);
    std::memcpy(at + sizeof(CaptureRecord), bytes, r.kept_bytes);
}

// Writes what the writer took; the file is flushed after each batch so that
// a process that is killed leaves what it had recorded.
void write_batch(Tap &t, const uint8_t *queue, size_t n, PcapngBlock &scratch) {
    for (size_t at = 0; at < n;) {
        const auto &r = *reinterpret_cast<const CaptureRecord *>(queue + at);
        if (pcapng_write_packet(t.file, r, queue + at + sizeof r, scratch))
            t.recorded.fetch_add(1, std::memory_order_relaxed);
        else
            t.write_errors.fetch_add(1, std::memory_order_relaxed);
        at += entry_bytes(r.kept_bytes);
    }
    if (n > 0 && std::fflush(t.file) != 0) t.write_errors.fetch_add(1, std::memory_order_relaxed);
}

void *writer_main(void *) {
    os_thread_set_name("mesk_capture");
    Tap &t = *tap();
    for (;;) {
        std::unique_lock lock(t.mu);
        t.cv.wait_for(lock, kWriterPeriod, [&] { return t.filled >= kWakeAtBytes || t.stopping; });
        const size_t n = t.filled;
        const bool last = t.stopping;
        std::swap(t.filling, t.writing);
        t.filled = 0;
        lock.unlock();
        write_batch(t, t.writing, n, t.block);
        if (last) return nullptr;
    }
}

// "%p" in the variable's value becomes the process id, so that the
// processes of one run (sorvperf --udp starts a second one) each write
// their own file.
std::string expand_pid(const char *pattern) {
    std::string path(pattern);
    for (size_t at = path.find("%p"); at != std::string::npos; at = path.find("%p", at))
        path.replace(at, 2, std::to_string(os_process_id()));
    return path;
}

// A tap still running at exit is flushed; one that lost datagrams says so,
// since nobody may be left to ask for its counters.
void stop_at_exit() {
    MeskCaptureStats s{};
    if (Mesk_Capture_Stop(&s) == 0 && (s.dropped || s.write_errors))
        std::fprintf(stderr, "mesk: capture: %llu datagrams recorded, %llu dropped (queue full), %llu write errors\n",
                     (unsigned long long)s.recorded, (unsigned long long)s.dropped,
                     (unsigned long long)s.write_errors);
}

// Closes the file and frees the queue (no hook or writer uses them now).
void close_tap(Tap &t) {
    delete[] t.filling;
    delete[] t.writing;
    t.filling = t.writing = nullptr;
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
}

// Opens the file and the queue; false (nothing kept) on failure.
bool open_tap(Tap &t, const char *path) {
    t.file = std::fopen(path, "wb");
    if (!t.file) return false;
    std::setvbuf(t.file, nullptr, _IOFBF, kFileBufferBytes);
    t.filling = new (std::nothrow) uint8_t[kQueueBytes];
    t.writing = new (std::nothrow) uint8_t[kQueueBytes];
    if (t.filling && t.writing && pcapng_write_head(t.file) && std::fflush(t.file) == 0) return true;
    close_tap(t);
    return false;
}

} // namespace

void capture_record(CaptureDirection dir, const sockaddr_storage &local, const sockaddr_storage &peer,
                    const char *bytes, size_t size) {
    Tap &t = *tap();
    std::lock_guard lock(t.mu);
    if (!t.running || t.stopping) return;
    const size_t need = entry_bytes(size < kCaptureMaxBytes ? size : kCaptureMaxBytes);
    if (t.filled + need > kQueueBytes) {
        t.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    fill_record(t.filling + t.filled, dir, local, peer, bytes, size);
    const bool crossed = t.filled < kWakeAtBytes && t.filled + need >= kWakeAtBytes;
    t.filled += need;
    if (crossed) t.cv.notify_one();
}

void capture_start_from_env() {
    static const bool started = [] {
        const char *pattern = std::getenv("MESK_CAPTURE");
        if (pattern && *pattern) Mesk_Capture_Start(expand_pid(pattern).c_str());
        return true;
    }();
    (void)started;
}

} // namespace mesk

using namespace mesk;

extern "C" {

MESK_API int32_t Mesk_Capture_Start(const char *path) {
    if (!path || !*path) return MESK_ERR_BAD_ARG;
    if (!tap()) return MESK_ERR_NO_RESOURCES;
    static const bool hooked = std::atexit(stop_at_exit) == 0;
    (void)hooked;
    Tap &t = *tap();
    std::lock_guard lock(t.mu);
    if (t.running) return MESK_ERR_BAD_ARG;
    if (!open_tap(t, path)) return MESK_ERR_NO_RESOURCES;
    t.recorded.store(0);
    t.dropped.store(0);
    t.write_errors.store(0);
    t.stopping = false;
    t.filled = 0;
    if (!os_thread_start(&t.writer, writer_main, nullptr)) {
        close_tap(t);
        return MESK_ERR_NO_RESOURCES;
    }
    t.running = true;
    g_capture_on.store(true);
    return 0;
}

MESK_API int32_t Mesk_Capture_Stop(MeskCaptureStats *out) {
    if (!tap()) return MESK_ERR_BAD_ARG;
    Tap &t = *tap();
    {
        std::lock_guard lock(t.mu);
        if (!t.running || t.stopping) return MESK_ERR_BAD_ARG;
        t.stopping = true;
        t.cv.notify_one();
    }
    os_thread_join(t.writer);
    g_capture_on.store(false);
    std::lock_guard lock(t.mu);
    close_tap(t);
    t.running = false;
    if (out) *out = MeskCaptureStats{t.recorded.load(), t.dropped.load(), t.write_errors.load()};
    return 0;
}

} // extern "C"
