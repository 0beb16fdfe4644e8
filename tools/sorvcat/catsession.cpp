// Threads of one run: a reader copies the channel to standard output, a
// writer copies standard input to the channel, and the main thread draws
// the progress line and decides how the run ends. The threads only record
// what happened (atomics below); every closing call is the main thread's.
#include "catsession.h"

#include "channel_options.h"
#include "error_text.h"
#include "progress.h"

#include <sorv.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace cat {

namespace {

constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kCreateTimeoutMs = 10000;
constexpr uint32_t kDefaultLivenessMs = 10000;
constexpr size_t kIoBuffer = 64u << 10;
constexpr int32_t kReadSliceMs = 200;
constexpr int kStdinPollMs = 100;
constexpr auto kMainPeriod = std::chrono::milliseconds(50);

// Set by SIGINT and SIGTERM; a lock-free atomic store is safe in a handler.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

struct Transfer {
    int32_t sid = -1;
    int32_t id = -1;
    size_t piece = 0;
    std::atomic<bool> stop_writer{false}; // main: stop reading standard input
    std::atomic<bool> closing{false};     // main: we end the channel ourselves
    // Writer.
    std::atomic<bool> writer_ended{false};
    std::atomic<bool> input_done{false};  // end of input reached, everything written
    std::atomic<bool> unsent{false};      // input read but not accepted by the channel
    std::atomic<int32_t> write_error{0};
    std::atomic<int> input_errno{0};
    // Reader.
    std::atomic<bool> reader_ended{false};
    std::atomic<bool> peer_closed{false}; // the peer ended the channel
    std::atomic<int32_t> read_error{0};
    std::atomic<int> output_errno{0};
    std::atomic<uint64_t> sent{0}, received{0};
};

bool write_fd_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void copy_input(Transfer &t) {
    std::vector<uint8_t> buf(kIoBuffer);
    while (!t.stop_writer.load()) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&pfd, 1, kStdinPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        ssize_t n = ready < 0 ? -1 : read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            t.input_errno = errno;
            break;
        }
        if (n == 0) {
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
            if (!write_fd_all(STDOUT_FILENO, buf.data(), static_cast<size_t>(n))) {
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
        if (tools::read_end_is_close(n, t.sid))
            t.peer_closed = true;
        else if (!t.closing.load())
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
    return "";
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
    std::thread reader, writer;
    tools::Progress progress;

    tools::ProgressFigures figures() {
        int32_t ids[] = {t.id};
        tools::ChannelLoad load = tools::channel_load(ids);
        return {t.sent.load(), t.received.load(), load.unacked_bytes, load.unread_bytes};
    }

    void finish_progress() {
        if (c.progress) tools::progress_finish(progress, figures(), "sorvcat");
    }

    int abort_with(const std::string &message) {
        t.stop_writer = true;
        t.closing = true;
        Sorv_Abort(t.id);
        join(writer);
        join(reader);
        tools::udp_close(t.sid);
        finish_progress();
        return fail(message);
    }

    // The peer ended the channel: complete unless input was left unsent.
    int after_peer_close() {
        t.stop_writer = true;
        join(writer);
        join(reader);
        std::string failure = failure_of(t);
        if (failure.empty() && t.unsent.load())
            failure = "the peer closed the channel before all input was sent";
        t.closing = true;
        Sorv_Destroy(t.id);
        tools::udp_close(t.sid);
        finish_progress();
        return failure.empty() ? 0 : fail(failure);
    }

    // End of input: wait for the acknowledgements, close, let the peer drain.
    int after_input_done() {
        join(writer);
        int32_t rc = tools::channel_wait_acked(t.id, t.sid, &g_interrupted);
        if (rc < 0)
            return abort_with(g_interrupted.load()
                                  ? "interrupted"
                                  : "not everything sent was acknowledged: " + with_session(rc, t.sid));
        t.closing = true;
        rc = Sorv_Destroy(t.id);
        join(reader);
        if (rc < 0) {
            tools::udp_close(t.sid);
            finish_progress();
            return fail("closing: " + tools::describe_error(rc));
        }
        std::string failure = failure_of(t);
        if (t.peer_closed.load())
            tools::udp_close(t.sid); // the peer has finished too
        else
            tools::udp_close_after_peer(t.sid, c.endpoint.liveness_ms ? c.endpoint.liveness_ms
                                                                      : kDefaultLivenessMs);
        finish_progress();
        return failure.empty() ? 0 : fail(failure);
    }

    int transfer() {
        if (c.progress) tools::progress_start(progress);
        reader = std::thread(copy_output, std::ref(t));
        if (c.read_stdin) writer = std::thread(copy_input, std::ref(t));
        for (;;) {
            std::string failure = failure_of(t);
            if (!failure.empty()) return abort_with(failure);
            if (t.peer_closed.load()) return after_peer_close();
            if (t.input_done.load()) return after_input_done();
            if (c.progress) tools::progress_update(progress, figures());
            std::this_thread::sleep_for(kMainPeriod);
        }
    }
};

// Everything after the session is open; the caller closes the listener.
int run_session(const Config &c, int32_t sid) {
    Run run{c, {}, {}, {}, {}};
    run.t.sid = sid;
    int32_t rc = tools::impairment_apply(sid, c.impairment);
    if (rc >= 0)
        rc = Sorv_Create(sid, c.timeout_given && c.timeout_ms ? c.timeout_ms : kCreateTimeoutMs,
                         c.session_channel);
    if (rc < 0) {
        tools::udp_close(sid);
        return fail("opening the channel: " + with_session(rc, sid));
    }
    run.t.id = rc;
    run.t.piece = tools::write_piece_size(c.settings.send_buffer,
                                          c.payload ? c.payload : tools::kLibraryDefaultPayload);
    rc = tools::channel_apply(run.t.id, c.settings);
    if (rc < 0) return run.abort_with("channel settings: " + tools::describe_error(rc));
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    return run.transfer();
}

} // namespace

int run(const Config &c) {
    std::signal(SIGPIPE, SIG_IGN);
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
