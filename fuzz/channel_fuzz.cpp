// libFuzzer target: one channel, connected (or still in its handshake),
// against the scripted fake session, driven by a sequence of records
// decoded from the input. A record is a datagram from the peer (raw, or
// built with its fields fixed up), a session error, the idle callback, the
// retransmission pass, the packetiser, the reply queue's flush, a step of
// the sender thread (its rounds run by hand, no thread, in halves with the
// wait between: keep-alive, credit, creation and the close's linger are
// reached), the creation wait's completion, an application call
// (read, write, flush, urgent data, status queries and limits, destroy,
// abort, exit, de-initialisation), a step of the clock, or an armed
// allocation or write failure. After every record the channel record's
// invariants are checked; after every input the fake's count of live
// allocations is back where it started. A broken invariant or a leak
// aborts, which libFuzzer reports as a crash with the input saved.
//
// Everything runs on the fuzzer's thread: the sleeps of blocking calls are
// hooked to move the monotonic clock and return, so a read with a timeout ends
// after its virtual time. Inputs never write more than the writer wait's
// threshold, which with no peer draining the list would wait forever.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "channel_invariants.h"
#include "channel_setup.h"
#include "control/congestion.h"
#include "core/globals.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "fuzz_packets.h"
#include "entry/dispatcher.h"
#include "wire/packet.h"
#include "channel/reply_queue.h"
#include "send/send_list.h"
#include "send/sender_thread.h"

namespace {

using sorv::ChannelRecord;

constexpr uint64_t kMono0Us = 1000000000;
constexpr uint64_t kMaxWrittenBytes = 512 * 1024;  // below the writer wait's 1048576
constexpr size_t kMaxRecords = 4000;

// What one input has done to the channel so far.
struct Run {
    FuzzedDataProvider &in;
    fake::ManualClock &clock;
    int32_t id = -1;           // the slot this run holds; -1 once released
    int32_t last_id = -1;      // kept after a release: calls on a released slot
    bool sender_running = false;
    int32_t waiting_ms = -1;   // the sender thread is in a wait of this many ms
    bool destroy_begun = false;
    bool closed = false;       // the slot's channel was seen closed
    sorv::SenderFlags flags;
    uint64_t written = 0;
};

ChannelRecord &ch_of(const Run &r) { return sorv::g_channels.load()[r.id]; }

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "channel fuzz: %s\n", what);
    std::abort();
}

// Opens a channel, connected or (one time in four) still in its handshake.
void open(Run &r) {
    if (!sorv::library_initialised() && Sorv_Initialize() <= 0) return;
    r.id = test::channel_open();
    if (r.id < 0) return;
    r.last_id = r.id;
    r.sender_running = true;
    r.waiting_ms = -1;
    r.destroy_begun = false;
    r.closed = false;
    r.flags = {};
    ChannelRecord &c = ch_of(r);
    c.sender.state = sorv::kSenderRunning;
    if (r.in.ConsumeIntegralInRange<int>(0, 3) != 0) return;
    c.is_created = 0;
    c.life.is_connected = 0;
    c.peer_id_latched = 0;
    c.peer_conn_id = 0;
}

void deliver(const std::vector<uint8_t> &d, int32_t status = 0) {
    std::vector<char> bytes(d.begin(), d.end());
    sorv::on_receive(test::kSid, test::kChan, bytes.empty() ? nullptr : bytes.data(), int32_t(bytes.size()), status);
}

void op_built_datagram(Run &r) {
    static ChannelRecord blank{};
    deliver(fuzz::built_datagram(r.in, r.id >= 0 ? ch_of(r) : blank));
}

void op_session_error(Run &r) {
    const int32_t status = r.in.ConsumeIntegralInRange<int32_t>(-20, -1);
    if (r.in.ConsumeBool() || r.id < 0) return sorv::on_receive(test::kSid, test::kChan, nullptr, 0, status);
    deliver(fuzz::built_datagram(r.in, ch_of(r)), status);
}

void sender_ended(Run &r) {
    ch_of(r).sender.state = sorv::kSenderEnded;
    r.sender_running = false;
}

// The first half of a sender round: up to its wait, whose first wake
// writes the queued replies.
void sender_round_start(Run &r) {
    ChannelRecord &c = ch_of(r);
    Mesk_Session_Lock();
    const int32_t wait_ms = sorv::sender_round(c, r.flags, sorv::mono_now_us());
    if (wait_ms < 0) {
        sender_ended(r);
        return Mesk_Session_unLock();
    }
    r.waiting_ms = wait_ms;
    sorv::sender_on_wake(c);
}

// The end of the wait, taken as virtual time.
void sender_round_end(Run &r) {
    ChannelRecord &c = ch_of(r);
    const uint32_t waited_ms = uint32_t(r.waiting_ms) + r.in.ConsumeIntegralInRange<uint32_t>(0, 15);
    r.clock.advance_us(uint64_t(waited_ms) * 1000);
    if (c.life.stop_flag) sorv::reply_queue_flush(c);
    uint64_t now = 0;
    orbo_get_current_time(&now);
    const bool go_on = sorv::sender_wait_over(c, r.waiting_ms, now);
    r.waiting_ms = -1;
    sorv::SessionLock lock;
    if (!go_on) sender_ended(r);
}

// A step of the sender thread: a round's start, a wake during its wait
// (datagrams and writes may come between), or the wait's end. The
// thread's end is final for the slot.
void op_sender(Run &r) {
    if (r.id < 0 || !r.sender_running) return;
    if (r.waiting_ms < 0) return sender_round_start(r);
    if (r.in.ConsumeBool()) return sorv::sender_on_wake(ch_of(r));
    sender_round_end(r);
}

// The creation wait's completion: both halves of the handshake seen.
void op_creation_round(Run &r) {
    if (r.id < 0) return;
    ChannelRecord &c = ch_of(r);
    sorv::SessionLock lock;
    if (c.is_created || !c.hello_seen || !c.hello_ack_seen || c.life.state == sorv::kStateClosed) return;
    c.life.is_connected = 1;
    c.is_created = 1;
    sorv::cc_on_created(c.cc, sorv::mono_now_us());
}

// What Sorv_Destroy does before it waits for the sender thread: from here
// only sender rounds and the peer's packets move the close on.
void op_destroy_begin(Run &r) {
    if (r.id < 0 || r.destroy_begun) return;
    ChannelRecord &c = ch_of(r);
    sorv::SessionLock lock;
    if (!c.is_created || !c.life.is_connected || !r.sender_running || c.life.state != sorv::kStateOpen) return;
    r.destroy_begun = true;
    c.life.destroying = 1;
    if (c.life.alive_credit > sorv::kAliveCreditDestroying) c.life.alive_credit = sorv::kAliveCreditDestroying;
    sorv::packetise(c, sorv::mono_now_us());
    c.life.is_connected = 0;
    const sorv::HeaderBytes fin = sorv::header_make(sorv::PktType::Fin, c.peer_conn_id, sorv::kFinSeq);
    sorv::send_list_append(c, fin.data(), nullptr, sorv::mono_now_us());
}

// The exported closes. With no thread to wait for they return at once;
// whatever they return, the slot is gone once it is no longer in use.
void op_close(Run &r) {
    const int32_t which = r.in.ConsumeIntegralInRange<int32_t>(0, 3);
    // De-initialisation would wait forever for a destroy or a creation that
    // no thread here will finish.
    if (which == 3 && r.id >= 0 && (r.destroy_begun || !ch_of(r).is_created)) return;
    const bool had = r.id >= 0;
    const int32_t id = had ? r.id : r.last_id;
    if (which == 0) Sorv_Destroy(id);
    if (which == 1) Sorv_Abort(id);
    if (which == 2) Sorv_Create_Exit(test::kSid, test::kChan);
    if (which == 3) Sorv_DeInitialize();
    if (!had) return;
    const bool creation_abandoned = which == 2 && ch_of(r).life.exit_requested && !ch_of(r).is_created;
    if (creation_abandoned) test::channel_release(r.id);  // as the abandoned creation's own call would
    if (creation_abandoned || !sorv::g_channels.load() || !ch_of(r).in_use) r.id = -1;
}

void op_read(Run &r) {
    static uint8_t buf[4096];
    const int32_t size = r.in.ConsumeIntegralInRange<int32_t>(-1, int32_t(sizeof buf));
    // Virtual time: a read of 1.5 s reaches the session check at no cost.
    const int32_t timeout = r.in.ConsumeBool() ? 0 : r.in.ConsumeIntegralInRange<int32_t>(-1, 1500);
    Sorv_Read(r.last_id, r.in.ConsumeIntegralInRange<int>(0, 7) == 0 ? nullptr : buf, size, timeout);
}

void op_write(Run &r) {
    static std::vector<uint8_t> src = test::bytes_of(3000, 5);
    int32_t len = r.in.ConsumeIntegralInRange<int32_t>(-1, int32_t(src.size()));
    if (r.written + uint64_t(len > 0 ? len : 0) > kMaxWrittenBytes) len = 0;
    const bool no_buf = r.in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const int32_t rc = Sorv_Write(r.last_id, no_buf ? nullptr : src.data(), len);
    if (rc > 0) r.written += uint64_t(rc);
}

void op_urgent(Run &r) {
    static std::vector<uint8_t> src = test::bytes_of(1400, 9);
    const uint32_t code = r.in.ConsumeBool() ? sorv::kPrivateAccessValue : r.in.ConsumeIntegral<uint32_t>();
    const int32_t len = r.in.ConsumeIntegralInRange<int32_t>(-1, int32_t(src.size()));
    if (r.written + uint64_t(len > 0 ? len : 0) > kMaxWrittenBytes) return;
    Sorv_Write_UrgentData(code, r.last_id, src.data(), len);
    if (len > 0) r.written += uint64_t(len);
}

void op_status(Run &r) {
    const int32_t id = r.in.ConsumeIntegralInRange<int>(0, 7) == 0 ? r.in.ConsumeIntegral<int32_t>() : r.last_id;
    SorvStatus st{};
    SorvPrivateStatus pst{};
    SorvChannelStats stats{};
    switch (r.in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: Sorv_Status_Check(id, r.in.ConsumeBool() ? &st : nullptr); break;
    case 1: Sorv_Private_Status_Check(r.in.ConsumeBool() ? sorv::kPrivateAccessValue : 0, id, &pst); break;
    case 2: Sorv_Set_Max_SendBuffer_Size(id, r.in.ConsumeIntegralInRange<int32_t>(-2, 70000)); break;
    case 3: Sorv_Set_Max_Pending_ACK_Number(id, r.in.ConsumeIntegralInRange<uint32_t>(0, 300)); break;
    case 4: Sorv_Get_Channel_Stats(id, r.in.ConsumeBool() ? &stats : nullptr); break;
    case 5: Sorv_Set_Congestion_Mode(id, r.in.ConsumeIntegralInRange<int32_t>(-1, 2)); break;
    default: Sorv_Flush(id); break;
    }
}

void op_clock(Run &r) {
    const uint32_t us = r.in.ConsumeIntegralInRange<uint32_t>(0, 3000000);
    switch (r.in.ConsumeIntegralInRange<int>(0, 3)) {
    // The date set back: the library reads no wall clock, so nothing it
    // sees moves (the record is kept so that saved inputs decode as before).
    case 1: break;
    default: r.clock.advance_us(us); break;
    }
}

void op_failures(Run &r) {
    switch (r.in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: fake::fail_allocation_after(r.in.ConsumeIntegralInRange<int>(-1, 6)); break;
    case 1: fake::push_write_results({r.in.ConsumeIntegralInRange<int32_t>(-20, 0)}); break;
    case 2: fake::set_write_result_default(r.in.ConsumeBool() ? 0 : -r.in.ConsumeIntegralInRange<int32_t>(1, 20)); break;
    case 3: fake::set_session_status(r.in.ConsumeBool() ? 0 : -r.in.ConsumeIntegralInRange<int32_t>(1, 20)); break;
    case 4: fake::set_check_ex_result(r.in.ConsumeBool() ? 0 : -r.in.ConsumeIntegralInRange<int32_t>(1, 20)); break;
    default: sorv::g_no_timeout = r.in.ConsumeBool(); break;
    }
}

// Steps the session library's thread and the sender's would take.
void op_machinery(Run &r) {
    switch (r.in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: sorv::on_idle(test::kSid, test::kChan); break;
    case 1:
        if (r.id >= 0 && r.sender_running) sorv::retransmission_pass(ch_of(r), sorv::mono_now_us());
        break;
    case 2:
        if (r.id >= 0 && r.sender_running) {
            sorv::SessionLock lock;
            sorv::packetise(ch_of(r), sorv::mono_now_us());
        }
        break;
    default:
        if (r.id >= 0) sorv::reply_queue_flush(ch_of(r));
        break;
    }
}

// The process-wide settings and queries: the packet size applies to the
// next channel opened, the slot count to the next initialisation.
void op_settings(Run &r) {
    static const char *const kPaths[] = {nullptr, "", "sorv.log"};
    switch (r.in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: Sorv_Set_MaxPacketDataSize(r.in.ConsumeIntegralInRange<int32_t>(90, 1300)); break;
    case 1: Sorv_Set_Max_Channel_Number(r.in.ConsumeIntegralInRange<int32_t>(-1, 6)); break;
    case 2: Sorv_Set_Log_Path(kPaths[r.in.ConsumeIntegralInRange<int>(0, 2)], r.in.ConsumeIntegral<int32_t>()); break;
    default: {
        SorvLogAttr attr{};
        attr.value[0] = r.in.ConsumeIntegral<uint32_t>();
        Sorv_Set_Log_Attr(attr);
        Sorv_GetSorvApiVer();
        Sorv_GetSorvApiVersionString();
        break;
    }
    }
}

void op_reopen(Run &r) {
    if (r.id < 0) open(r);
}

using Op = void (*)(Run &);
constexpr Op kOps[] = {
    [](Run &r) { deliver(fuzz::raw_datagram(r.in)); },
    op_built_datagram, op_built_datagram, op_built_datagram, op_built_datagram,
    op_session_error, op_machinery, op_machinery, op_sender, op_sender, op_sender,
    op_creation_round, op_destroy_begin, op_close, op_read, op_read, op_write, op_write,
    op_urgent, op_status, op_clock, op_failures, op_settings, op_reopen,
};

void check(Run &r) {
    if (r.id < 0) return;
    const ChannelRecord &c = ch_of(r);
    if (const char *broken = fuzz::channel_invariant_broken(c)) fail(broken);
    if (r.closed && c.life.state != sorv::kStateClosed) fail("a closed channel opened again");
    r.closed = c.life.state == sorv::kStateClosed;
}

// Ends the run as a finished close would: the fake's failures disarmed,
// the slot released, the table freed.
void end(Run &r) {
    fake::fail_allocation_after(-1);
    fake::set_write_result_default(0);
    sorv::g_no_timeout = 0;
    if (r.id >= 0) test::channel_release(r.id);
    test::library_stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fake::ManualClock clock(kMono0Us);
    const long live_before = fake::live_allocations();
    clock.set(kMono0Us);
    FuzzedDataProvider in(data, size);
    Sorv_Set_Max_Channel_Number(sorv::kDefaultMaxChannels);
    Sorv_Set_MaxPacketDataSize(in.ConsumeBool() ? sorv::kDefaultMaxPacketData
                                                : in.ConsumeIntegralInRange<int32_t>(100, 1280));
    if (!test::library_start()) fail("the library did not initialise");
    fake::set_mono_us(kMono0Us);
    Run run{in, clock, -1, -1, false, -1, false, false, {}, 0};
    open(run);
    check(run);
    for (size_t n = 0; n < kMaxRecords && in.remaining_bytes() > 0; ++n) {
        kOps[in.ConsumeIntegralInRange<size_t>(0, std::size(kOps) - 1)](run);
        check(run);
    }
    end(run);
    if (fake::live_allocations() != live_before) fail("allocations left behind after the input");
    return 0;
}
