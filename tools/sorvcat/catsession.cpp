// Threads of one run: a reader copies the data channel to the output, a
// writer copies the input to the data channel, and the main thread draws the
// progress line, carries the ending over the control channel and decides how
// the run ends. The threads only record what happened (atomics below); every
// closing call is the main thread's.
//
// Ending (the messages are in control_channel.h). At the end of its input a
// side waits until the peer has acknowledged every byte, then sends DONE
// with its count; it reads the data channel until it holds the count of the
// peer's DONE. A side that has both, and whose DONE is acknowledged, is
// done. The connecting side, once done, sends BYE and waits for the
// listening side to close; the listening side, done and told BYE, destroys
// both channels and closes the session, which ends that wait. So a channel
// is closed only when nothing is left to send or read on it in either
// direction, whatever the two inputs are, and the side that closes the
// session is the one that knows both are done.
#include "catsession.h"

#include "channel_options.h"
#include "control_channel.h"
#include "error_text.h"
#include "progress.h"
#include "system.h"

#include <sorv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace cat {

namespace {

constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kCreateTimeoutMs = 10000;
constexpr size_t kIoBuffer = 64u << 10;
constexpr int32_t kReadSliceMs = 200;
constexpr int kInputPollMs = 100;
// The main thread's round: its wait for a control message.
constexpr int32_t kTickMs = 20;

// Set by SIGINT and SIGTERM; a lock-free atomic store is safe in a handler.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

struct Transfer {
    int32_t sid = -1;
    int32_t id = -1; // the data channel
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    size_t piece = 0;
    std::atomic<bool> stop_writer{false}; // main: stop reading the input
    std::atomic<bool> closing{false};     // main: the end of the data channel is expected now
    // Writer.
    std::atomic<bool> writer_ended{false};
    std::atomic<bool> input_done{false};  // end of input reached, everything written
    std::atomic<bool> unsent{false};      // input read but not accepted by the channel
    std::atomic<int32_t> write_error{0};
    std::atomic<int> input_errno{0};
    // Reader.
    std::atomic<bool> reader_ended{false};
    std::atomic<bool> peer_closed{false}; // the peer ended the data channel
    std::atomic<int32_t> read_error{0};
    std::atomic<int> output_errno{0};
    std::atomic<uint64_t> sent{0}, received{0};
};

// What the main thread alone knows of the ending.
struct Ending {
    int32_t control = -1; // the control channel
    ControlInbox inbox;
    bool flushed = false;                // the data channel was flushed at the end of input
    bool done_sent = false;              // our DONE is written
    std::optional<uint64_t> peer_count;  // the count of the peer's DONE
    bool bye = false;                    // listening side: the peer's BYE arrived
};

void copy_input(Transfer &t) {
    std::vector<uint8_t> buf(kIoBuffer);
    while (!t.stop_writer.load()) {
        const long n = tools::read_input(t.input_fd, buf.data(), buf.size(), kInputPollMs);
        if (n == tools::kInputIdle) continue;
        if (n == tools::kInputError) {
            t.input_errno = errno;
            break;
        }
        if (n == tools::kInputEnd) {
            t.input_done = true;
            break;
        }
        t.unsent = true;
        int32_t rc = tools::channel_write_all(t.id, t.sid, {buf.data(), static_cast<size_t>(n)},
                                              t.piece, &t.stop_writer);
        if (rc < 0) {
            t.write_error = rc;
            break;
        }
        t.unsent = false;
        t.sent += static_cast<uint64_t>(n);
    }
    t.writer_ended = true;
}

void copy_output(Transfer &t) {
    std::vector<uint8_t> buf(kIoBuffer);
    for (;;) {
        int32_t n = Sorv_Read(t.id, buf.data(), static_cast<int32_t>(buf.size()), kReadSliceMs);
        if (n > 0) {
            if (!tools::write_output(t.output_fd, buf.data(), static_cast<size_t>(n))) {
                t.output_errno = errno ? errno : EIO;
                break;
            }
            t.received += static_cast<uint64_t>(n);
            continue;
        }
        if (n == SORV_ERR_TIMEOUT) {
            // A read this short never reaches the library's own session
            // check (about once a second of one call), so look here.
            int32_t session = Mesk_Check_Session_Status(t.sid);
            if (session >= 0) continue;
            n = session;
        }
        if (t.closing.load()) break;
        if (tools::read_end_is_close(n, t.sid))
            t.peer_closed = true;
        else
            t.read_error = n;
        break;
    }
    t.reader_ended = true;
}

std::string with_session(int32_t code, int32_t sid) {
    std::string text = tools::describe_error(code);
    int32_t session = Mesk_Check_Session_Status(sid);
    if (session < 0 && session != code) text += "; session: " + tools::describe_error(session);
    return text;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "sorvcat: %s\n", message.c_str());
    return 1;
}

// What ended the run badly, or "" while nothing has.
std::string failure_of(const Transfer &t) {
    if (g_interrupted.load()) return "interrupted";
    if (int e = t.output_errno.load()) return std::string("writing standard output: ") + std::strerror(e);
    if (int e = t.input_errno.load()) return std::string("reading standard input: ") + std::strerror(e);
    if (int32_t e = t.read_error.load()) return "receiving: " + with_session(e, t.sid);
    if (int32_t e = t.write_error.load()) {
        if (Mesk_Check_Session_Status(t.sid) >= 0 &&
            (e == SORV_ERR_INVALID_ID || e == SORV_ERR_NOT_CONNECTED))
            return "the peer closed the channel before all input was sent: " + tools::describe_error(e);
        return "sending: " + with_session(e, t.sid);
    }
    // The peer closes the data channel only after the ending, never before.
    if (t.peer_closed.load()) return "the peer closed the channel before the transfer was complete";
    return "";
}

// Bytes written to the channel and not yet acknowledged, or the status
// query's code.
int32_t unacked(int32_t id) {
    SorvStatus status{};
    int32_t rc = Sorv_Status_Check(id, &status);
    if (rc < 0) return rc;
    return int32_t(std::min<uint32_t>(status.unacked_bytes, INT32_MAX));
}

void join(std::thread &t) {
    if (t.joinable()) t.join();
}

// The listener stays open until the end: closing it ends its sessions.
int32_t open_session(const Config &c, tools::UdpListener &listener, int32_t &sid) {
    if (!c.listen) {
        uint32_t timeout = c.timeout_given ? c.timeout_ms : kConnectTimeoutMs;
        return tools::udp_connect(c.endpoint, c.host, c.peer_port, timeout, sid);
    }
    int32_t rc = tools::udp_listen(c.endpoint, listener);
    if (rc < 0) return rc;
    if (c.endpoint.port == 0) { // the caller needs to learn the port picked
        std::fprintf(stderr, "sorvcat: listening on %s:%u\n", c.endpoint.bind.c_str(), listener.port);
        std::fflush(stderr);
    }
    return tools::udp_accept(listener, c.timeout_given ? c.timeout_ms : 0, sid);
}

struct Run {
    const Config &c;
    Transfer t;
    Ending e;
    std::thread reader, writer;
    tools::Progress progress;

    tools::ProgressFigures figures() {
        int32_t ids[] = {t.id};
        tools::ChannelLoad load = tools::channel_load(ids);
        return {t.sent.load(), t.received.load(), load.unacked_bytes, load.unread_bytes};
    }

    void update_progress() {
        if (c.progress) tools::progress_update(progress, figures());
    }

    void finish_progress() {
        if (c.progress) tools::progress_finish(progress, figures(), "sorvcat");
    }

    int abort_with(const std::string &message) {
        t.stop_writer = true;
        t.closing = true;
        Sorv_Abort(t.id);
        if (e.control >= 0) Sorv_Abort(e.control);
        join(writer);
        join(reader);
        tools::udp_close(t.sid);
        finish_progress();
        return fail(message);
    }

    // Both sides are done: every byte both ways was delivered and read, so
    // the channels close with nothing pending and what the destroys report
    // adds nothing (the connecting side's BYE may still await its
    // acknowledgement from a peer that has already gone). Each destroy waits
    // for a round of its sender thread, so both run at once.
    int complete() {
        t.closing = true;
        t.stop_writer = true;
        std::thread control_close([this] { Sorv_Destroy(e.control); });
        Sorv_Destroy(t.id);
        control_close.join();
        join(writer);
        join(reader);
        tools::udp_close(t.sid);
        finish_progress();
        return 0;
    }

    bool input_ended() const { return !c.read_stdin || t.input_done.load(); }

    // After the end of input: once the peer has acknowledged every byte,
    // DONE with the count. "" or what failed.
    std::string send_done_once_acked() {
        if (e.done_sent || !input_ended()) return "";
        if (!e.flushed) {
            if (int32_t rc = Sorv_Flush(t.id); rc < 0) return "sending: " + with_session(rc, t.sid);
            e.flushed = true;
        }
        int32_t left = unacked(t.id);
        if (left < 0) return "sending: " + with_session(left, t.sid);
        if (left > 0) return "";
        int32_t rc = control_send(e.control, {ControlKind::Done, t.sent.load()});
        if (rc < 0) return "telling the peer the input ended: " + with_session(rc, t.sid);
        e.done_sent = true;
        return "";
    }

    std::string on_message(const ControlMessage &m) {
        if (m.kind == ControlKind::Done && !e.peer_count) {
            e.peer_count = m.count;
            return "";
        }
        if (m.kind == ControlKind::Bye && c.listen && !e.bye) {
            e.bye = true;
            return "";
        }
        return "the peer sent a control message out of turn";
    }

    // Waits up to one tick for a control message and takes it in.
    std::string receive_control() {
        ControlReceipt r = control_receive(e.control, e.inbox, kTickMs);
        if (r.code < 0) {
            if (tools::read_end_is_close(r.code, t.sid))
                return "the peer closed the control channel before the transfer was complete";
            return "receiving on the control channel: " + with_session(r.code, t.sid);
        }
        if (r.malformed) return "the peer sent bytes on the control channel that are no message";
        return r.message ? on_message(*r.message) : "";
    }

    // One round of the main thread: "" or what failed.
    std::string step() {
        if (std::string f = failure_of(t); !f.empty()) return f;
        if (std::string f = send_done_once_acked(); !f.empty()) return f;
        if (std::string f = receive_control(); !f.empty()) return f;
        if (e.peer_count && t.received.load() > *e.peer_count)
            return "received more bytes than the peer sent";
        return "";
    }

    // Our DONE is acknowledged and the peer's count has been read.
    bool done() {
        return e.done_sent && e.peer_count && t.received.load() == *e.peer_count &&
               unacked(e.control) == 0;
    }

    // The connecting side's wait after BYE: the listening side closes the
    // control channel and the session once it is done too. "" or what failed.
    std::string wait_for_peer_close() {
        for (;;) {
            if (g_interrupted.load()) return "interrupted";
            ControlReceipt r = control_receive(e.control, e.inbox, kTickMs);
            if (r.code == SORV_ERR_REMOTE_ABORTED) return "the peer aborted after the transfer";
            if (r.code < 0 || Mesk_Check_Session_Status(t.sid) < 0) return "";
            if (r.message || r.malformed) return "the peer sent a control message out of turn";
            update_progress();
        }
    }

    int connector_end() {
        t.closing = true; // the listening side closes from now on
        int32_t rc = control_send(e.control, {ControlKind::Bye, 0});
        if (rc < 0) return abort_with("telling the peer the transfer is complete: " + with_session(rc, t.sid));
        std::string failure = wait_for_peer_close();
        return failure.empty() ? complete() : abort_with(failure);
    }

    int transfer() {
        if (c.progress) tools::progress_start(progress);
        reader = std::thread(copy_output, std::ref(t));
        if (c.read_stdin) writer = std::thread(copy_input, std::ref(t));
        for (;;) {
            std::string failure = step();
            if (!failure.empty()) return abort_with(failure);
            if (done() && !c.listen) return connector_end();
            if (done() && e.bye) return complete();
            update_progress();
        }
    }
};

// Opens the data channel and the control channel beside it; "" or what failed.
std::string open_channels(const Config &c, Run &run) {
    uint32_t timeout = c.timeout_given && c.timeout_ms ? c.timeout_ms : kCreateTimeoutMs;
    int32_t sid = run.t.sid;
    int32_t rc = Sorv_Create(sid, timeout, c.session_channel);
    if (rc < 0) return "opening the channel: " + with_session(rc, sid);
    run.t.id = rc;
    rc = Sorv_Create(sid, timeout, control_session_channel(c.session_channel));
    if (rc < 0) return "opening the control channel: " + with_session(rc, sid);
    run.e.control = rc;
    rc = tools::channel_apply(run.t.id, c.settings);
    if (rc < 0) return "channel settings: " + tools::describe_error(rc);
    return "";
}

} // namespace

int run_session(const Config &c, int32_t sid) {
    Run run{c, {}, {}, {}, {}, {}};
    run.t.sid = sid;
    run.t.input_fd = c.input_fd;
    run.t.output_fd = c.output_fd;
    run.t.piece = tools::write_piece_size(c.settings.send_buffer,
                                          c.payload ? c.payload : tools::kLibraryDefaultPayload);
    int32_t rc = tools::impairment_apply(sid, c.impairment);
    if (rc < 0) {
        tools::udp_close(sid);
        return fail("impairment: " + with_session(rc, sid));
    }
    if (std::string failure = open_channels(c, run); !failure.empty()) {
        if (run.t.id < 0) {
            tools::udp_close(sid);
            return fail(failure);
        }
        return run.abort_with(failure);
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    return run.transfer();
}

int run(const Config &c) {
    tools::setup_standard_streams();
    if (c.payload) {
        int32_t rc = Sorv_Set_MaxPacketDataSize(static_cast<int32_t>(c.payload));
        if (rc < 0) return fail("payload size: " + tools::describe_error(rc));
    }
    int32_t rc = Sorv_Initialize();
    if (rc < 0) return fail("Sorv_Initialize: " + tools::describe_error(rc));
    tools::UdpListener listener;
    int32_t sid = -1;
    rc = open_session(c, listener, sid);
    int status = rc < 0 ? fail(std::string(c.listen ? "accepting a session: " : "connecting: ") +
                               tools::describe_error(rc))
                        : run_session(c, sid);
    tools::udp_stop_listening(listener);
    Sorv_DeInitialize();
    return status;
}

} // namespace cat
