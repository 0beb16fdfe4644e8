// sorvperf: measures channels the way iperf3 measures TCP. By default both
// peers run in this process over the stand-in's in-process pair; --udp runs
// the server as a second process over loopback UDP, --server / --client
// HOST across machines. A run lasts a time (-t) or an amount (--amount),
// prints a line a second and a summary (or one JSON document), and its
// figures come from the library's channel statistics.
#include "args.h"
#include "channel_options.h"
#include "command_line.h"
#include "error_text.h"
#include "impairment.h"
#include "perf_idle.h"
#include "perf_peer.h"
#include "perf_plot.h"
#include "perf_progress.h"
#include "perf_result.h"
#include "progress.h"
#include "system.h"
#include "udp_session.h"

#include <sorv.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tools::OptionDef;

constexpr uint16_t kDefaultPort = 7231;
constexpr uint32_t kConnectTimeoutMs = 10000;
// Bounds the wait of a server started with --announce-port; other servers wait for a session
// without a limit.
constexpr uint32_t kAcceptTimeoutMs = 30000;
// The accept wait is cut into slices of this length, so that an interrupt is noticed between two
// of them.
constexpr uint32_t kAcceptSliceMs = 500;
constexpr uint32_t kCloseBoundMs = 5000;
// The --lossy link: a path with some loss and a short delay.
constexpr uint32_t kLossyLossPpm = 20000;
constexpr uint32_t kLossyDelayUs = 5000;

constexpr OptionDef kOptions[] = {
    {"time", 't', "SECONDS", "length of the run (default 10)"},
    {"amount", 'n', "BYTES", "end after this many bytes per direction instead (e.g. 64M)"},
    {"reverse", 'R', "", "the server sends, the client receives"},
    {"both", 0, "", "both send at once, each on channels of its own"},
    {"channels", 'P', "N", "streams per direction (default 1; up to 31, 15 with --both)"},
    {"ping", 0, "", "round trips of 64-byte messages (written, flushed, echoed) instead of bulk"},
    {"ping-beside", 0, "", "bulk as asked, and 64-byte round trips on one more channel of the session meanwhile"},
    {"idle", 0, "N", "CPU of N created, idle channels in this process over --time"},
    {"lossy", 0, "", "an emulated lossy link: loss 2% and delay 5 ms each way (the options below adjust it)"},
    {"no-impairment", 0, "", "a perfect link, as without impairment options (the default)"},
    {"data-seed", 0, "N", "seed of the payload pattern (default 1)"},
    {"udp", 0, "", "run the server as a second process over loopback UDP"},
    {"server", 's', "", "serve runs over UDP until interrupted"},
    {"one-off", '1', "", "server: serve one run, then exit"},
    {"client", 'c', "HOST", "run against a sorvperf --server on HOST"},
    {"port", 'p', "PORT", "UDP port (default 7231; --server 0 picks a free one)"},
    {"bind", 0, "ADDR", "address the server listens on (default 127.0.0.1)"},
    {"liveness", 0, "MS", "session silence that counts as a lost peer (default 10 s)"},
    {"json", 'J', "", "print one JSON document instead of the text"},
    {"plot", 0, "FILE", "also draw the run with sorvplot into FILE (.png or .svg)"},
    {"no-progress", 0, "", "no progress line on standard error"},
    {"announce-port", 0, "", "server: print the bound port on standard output first"},
    {"help", 'h', "", "this text"},
};

// What the command line asked for. parse_roles lets at most one of udp, server, client_host and
// idle_channels be set; with none of them both peers run in this process.
struct Config {
    perf::RunRequest request;
    tools::UdpEndpoint endpoint;
    // The port to listen on or to connect to. A --udp run does not use it: its server picks a free
    // port and announces it.
    uint16_t port = kDefaultPort;
    bool udp = false, server = false, one_off = false, json = false, progress = true, announce = false;
    uint32_t idle_channels = 0;
    std::string client_host;
    std::string plot_path;
    std::string impairment_note; // what the link keeps, in words
};

const tools::ToolCommandLine kCommandLine{
    "sorvperf",
    {"[options]                 both peers here, in-process pair",
     "--udp [options]           two processes over loopback UDP",
     "--server [--port P]       serve runs over UDP until interrupted",
     "--client HOST [options]   run against a server",
     "--idle N [--time S]       CPU of N idle channels"},
    kOptions,
};

// Set by the interrupt handler, read by the accept loop and by a client's run. A run being served
// does not look at it, so a server finishes that run before it stops.
std::atomic<bool> g_stop{false};

void on_interrupt(int) { g_stop.store(true); }

// A first interrupt ends the run (or the serving) gracefully; a second one
// ends the process.
void catch_interrupts() {
    tools::catch_interrupts_once(on_interrupt);
}

// What --lossy starts from; the impairment options adjust it.
MeskImpairment lossy_impairment() {
    MeskImpairment m{};
    // 20000 parts per million are the 2% of the help text, and 5000 us its 5 ms.
    m.loss_ppm = kLossyLossPpm;
    m.delay_us = kLossyDelayUs;
    m.seed = 1;
    return m;
}

// What the link keeps, said so that no emulated impairment goes unnoticed.
std::string impairment_note(const tools::Args &args, const MeskImpairment &m) {
    if (tools::impairment_is_none(m))
        return "clean: no loss, no delay, no duplication, reordering or rate limit";
    std::string t = "emulated " + tools::impairment_describe(m) + " each direction";
    // True when the delay is still the one --lossy brought in: not given as an option, and 5000
    // us.
    const bool delay_kept = !args.has("delay") && m.delay_us == kLossyDelayUs;
    // Setting the loss to 0 leaves the delay of --lossy in place, so the note says how to get a
    // link without either.
    if (args.has("lossy") && args.has("loss") && m.loss_ppm == 0 && delay_kept)
        return t + " (--lossy --loss 0 keeps its 5 ms delay; leave out --lossy for a clean link)";
    // With --loss or --delay given, the figures are no longer those of --lossy alone, so the label
    // is left off.
    if (args.has("lossy") && !args.has("loss") && !args.has("delay")) return t + " (--lossy)";
    return t;
}

// Reads what the run is to do and refuses options that contradict each other, before any session
// exists. On false, error holds the text for the usage message and q may be partly filled.
bool parse_run(const tools::Args &args, perf::RunRequest &q, std::string &error) {
    auto seconds = [](std::string_view t) -> std::optional<uint32_t> {
        // A number without a unit means seconds: "10" has no 's' and becomes "10s", while "500ms"
        // has one and is passed on as it is.
        auto ms = tools::parse_duration_ms(std::string(t) + (t.find('s') == std::string_view::npos ? "s" : ""));
        if (!ms || *ms == 0) return std::nullopt;
        return ms;
    };
    auto channels = [](std::string_view t) { return tools::parse_int(t, 1, perf::kMaxSessionChannels); };
    auto seed = [](std::string_view t) { return tools::parse_int(t, 0, INT64_MAX); };
    bool ok = tools::read_option(args, "time", seconds, q.duration_ms, error) &&
              tools::read_option(args, "amount", tools::parse_size, q.amount, error) &&
              tools::read_option(args, "channels", channels, q.channels, error) &&
              tools::read_option(args, "data-seed", seed, q.data_seed, error);
    if (!ok) return false;
    if (args.has("time") && args.has("amount")) {
        error = "--time and --amount exclude each other";
        return false;
    }
    // The flags are added as numbers, so any two of them, such as --reverse with --ping, give 2
    // and are refused.
    if (int(args.has("reverse")) + int(args.has("both")) + int(args.has("ping")) > 1) {
        error = "--reverse, --both and --ping exclude each other";
        return false;
    }
    // A ping run comes out as Forward, since --ping excludes the other two options. Both peers
    // then find its one channel in the forward list.
    q.direction = args.has("both")      ? perf::Direction::Both
                  : args.has("reverse") ? perf::Direction::Reverse
                                        : perf::Direction::Forward;
    q.kind = args.has("ping") ? perf::RunKind::Ping : perf::RunKind::Bulk;
    if (args.has("ping") && args.has("ping-beside")) {
        error = "--ping and --ping-beside exclude each other";
        return false;
    }
    q.ping_beside = args.has("ping-beside");
    // This check has to follow the assignments above, because the count depends on direction, kind
    // and ping_beside. With --both, 16 streams each way would need 32 channels, one more than the
    // 31 there are; 31 streams one way plus the ping channel fail in the same way.
    if (perf::data_channel_count(q) > perf::kMaxSessionChannels) {
        error = q.ping_beside ? "--ping-beside takes one channel: at most 30 streams, 15 with --both"
                              : "--both takes at most 15 channels";
        return false;
    }
    return true;
}

// Works out the emulated link and the channel settings. The request is changed in place, as it is
// what the server later receives and applies on its own side.
bool parse_link(const tools::Args &args, Config &c, std::string &error) {
    perf::RunRequest &q = c.request;
    if (args.has("lossy") && args.has("no-impairment")) {
        error = "--lossy and --no-impairment exclude each other";
        return false;
    }
    // The base supplies what the single options leave open: --lossy with just --delay keeps the 2%
    // loss.
    MeskImpairment base = args.has("lossy") ? lossy_impairment() : MeskImpairment{};
    if (!tools::impairment_from_args(args, base, q.impairment, error)) return false;
    // The request holds these three as separate fields, while the shared option parser works on
    // one struct. They are copied in first, so that the request's own values are the starting
    // point, and copied back once parsing has succeeded.
    tools::ChannelSettings settings{q.send_buffer, q.ack_threshold, q.congestion};
    if (!tools::channel_options_from_args(args, q.payload, settings, error)) return false;
    q.send_buffer = settings.send_buffer;
    q.ack_threshold = settings.ack_threshold;
    q.congestion = settings.congestion;
    // Taken from the parsed result and not from the base, so that the note describes the link the
    // run really gets.
    c.impairment_note = impairment_note(args, q.impairment);
    return true;
}

bool parse_roles(const tools::Args &args, Config &c, std::string &error) {
    auto port = [](std::string_view t) { return tools::parse_int(t, 0, 65535); };
    // The lower limit is one pair of channels, which also leaves 0 free to mean that --idle was
    // not given. An odd number is accepted and rounded up later: 5 creates 6.
    auto idle = [](std::string_view t) { return tools::parse_int(t, 2, 4096); };
    if (!tools::read_option(args, "port", port, c.port, error) ||
        !tools::read_option(args, "liveness", tools::parse_duration_ms, c.endpoint.liveness_ms, error) ||
        !tools::read_option(args, "idle", idle, c.idle_channels, error) ||
        !tools::udp_key_from_args(args, c.endpoint, error))
        return false;
    if (auto bind = args.value("bind")) c.endpoint.bind = *bind;
    c.udp = args.has("udp");
    c.server = args.has("server");
    // Announcing the port implies a single run: the parent that reads it is the one client, and
    // afterwards waits for this process to exit.
    c.one_off = args.has("one-off") || args.has("announce-port");
    c.announce = args.has("announce-port");
    if (auto host = args.value("client")) c.client_host = *host;
    // client_host has to be filled in before this test, which is why the client option is read
    // above it.
    if (args.has("bind") && !c.client_host.empty()) {
        error = "--bind applies to --server and --udp"; // a connecting session picks its own
        return false;
    }
    if (int(c.udp) + int(c.server) + int(!c.client_host.empty()) + int(c.idle_channels > 0) > 1) {
        error = "--udp, --server, --client and --idle exclude each other";
        return false;
    }
    return true;
}

bool parse_config(const tools::Args &args, Config &c, std::string &error) {
    // The chain stops at the first part that fails, so error describes one problem and the later
    // parts stay unread.
    if (!parse_run(args, c.request, error) || !parse_link(args, c, error) || !parse_roles(args, c, error))
        return false;
    c.json = args.has("json");
    if (auto plot = args.value("plot")) c.plot_path = *plot;
    c.progress = !args.has("no-progress");
    if (!args.positional.empty()) {
        error = "unexpected argument '" + args.positional[0] + "'";
        return false;
    }
    return true;
}

// Runs the client, printing the heading, the interval lines and the
// progress as it goes, then the summary or the JSON document.
int client_and_report(int32_t sid, const Config &c, const std::string &mode, bool separate_server) {
    perf::ProgressMeter meter = perf::progress_meter(c.request);
    // The hooks hold references to locals of this function. That works because run_client calls
    // them on this same thread and before it returns, so the meter needs no lock either.
    perf::ClientHooks hooks;
    // With --json, standard output carries the document alone, so the heading and the interval
    // lines are left out. The progress line is on standard error and does not depend on this.
    if (!c.json) {
        std::fputs(perf::run_heading(mode, c.request, c.impairment_note).c_str(), stdout);
        std::fflush(stdout);
        hooks.interval = [&](const perf::IntervalSample &s) {
            // The progress line is wiped first, or the interval line would be written onto the
            // same terminal row. The next progress call draws it again.
            perf::progress_clear(meter);
            std::fputs(perf::interval_text(c.request, s).c_str(), stdout);
            std::fflush(stdout);
        };
    }
    if (c.progress) hooks.progress = [&](const perf::RunProgress &p) { perf::progress_show(meter, p); };
    perf::ClientOutcome outcome;
    perf::run_client(sid, c.request, hooks, g_stop, outcome);
    perf::progress_clear(meter);
    perf::RunResult result = perf::make_result(mode, c.request, outcome, separate_server);
    std::string text =
        c.json ? perf::result_json(result, c.impairment_note) + "\n" : perf::result_text(result, c.impairment_note);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // The plot is made from the JSON form even when text was printed. It comes after the printing,
    // so a plot that fails changes the exit status but does not cost the user the figures.
    if (!c.plot_path.empty() && !perf::plot_run(perf::result_json(result, c.impairment_note), c.plot_path)) return 1;
    return result.verified ? 0 : 1;
}

// Runs the server on a thread of its own with one end of the pair and the client on the calling
// thread with the other. Each side blocks while it waits for the other, so they cannot share a
// thread.
int run_in_process(const Config &c) {
    int32_t a = -1, b = -1;
    int32_t rc = Mesk_Pair_Create(&a, &b);
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: in-process pair: %s\n", tools::describe_error(rc).c_str());
        return 1;
    }
    // This outcome is not printed: what the client shows of the server reaches it through the
    // report on the control channel, just as it does between two processes.
    perf::ServerOutcome server;
    std::thread server_thread([&] { perf::run_server(b, server); });
    int status = client_and_report(a, c, "in-process", false);
    // The server thread works on b and writes to the local outcome until it returns, so the pair
    // can be destroyed only after the join.
    server_thread.join();
    Mesk_Pair_Destroy(a);
    return status;
}

// Waits for the next session; false once interrupted or on an error.
bool accept_next(tools::UdpListener &listener, const Config &c, int32_t &sid) {
    const uint64_t deadline = tools::monotonic_us() + uint64_t{kAcceptTimeoutMs} * 1000;
    while (!g_stop.load()) {
        int32_t rc = tools::udp_accept(listener, kAcceptSliceMs, sid);
        if (rc >= 0) return true;
        // A timeout only means that the slice has passed without a session; the loop then looks at
        // the interrupt flag and goes on. Other codes end the serving.
        if (rc != MESK_ERR_TIMEOUT) {
            std::fprintf(stderr, "sorvperf server: accepting: %s\n", tools::describe_error(rc).c_str());
            return false;
        }
        if (c.announce && tools::monotonic_us() > deadline) return false; // the parent never connected
    }
    return false;
}

// One run on an accepted session; false when it failed.
bool serve_one(int32_t sid, const Config &c) {
    perf::ServerOutcome out;
    perf::run_server(sid, out);
    // Closed before the outcome is examined, so that a failed run gives up its session as well.
    tools::udp_close(sid);
    if (out.error) {
        std::fprintf(stderr, "sorvperf server: %s: %s\n", out.stage.c_str(),
                     tools::describe_error(out.error).c_str());
        return false;
    }
    // The server of a --udp run stays quiet on success, since the parent prints the results. One
    // started by the user sums up the bytes of both directions here.
    if (!c.announce) {
        uint64_t bytes = 0;
        for (const auto &s : out.report.received) bytes += s.bytes;
        for (const auto &s : out.report.sent) bytes += s.bytes;
        std::fprintf(stderr, "sorvperf server: run done, %llu bytes moved, %llu messages echoed\n",
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(out.report.echoed));
    }
    return true;
}

int run_server_process(const Config &c) {
    // A copy, because the configuration is const and keeps the port apart from the endpoint.
    tools::UdpEndpoint endpoint = c.endpoint;
    endpoint.port = c.port;
    tools::UdpListener listener;
    int32_t rc = tools::udp_listen(endpoint, listener);
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: listening on %s:%u: %s\n", endpoint.bind.c_str(), endpoint.port,
                     tools::describe_error(rc).c_str());
        return 1;
    }
    // This is the line spawn_server waits for. Standard output is a pipe in that case and
    // therefore buffered: without the flush the parent would go on waiting while this process
    // waits for it to connect.
    if (c.announce) {
        std::printf("port %u\n", listener.port);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "sorvperf: serving on %s:%u%s\n", endpoint.bind.c_str(), listener.port,
                     c.one_off ? " (one run)" : " until interrupted");
    }
    bool ok = true;
    int32_t sid = -1;
    // Sessions are served one after another; the next is accepted only once the current run has
    // ended.
    while (accept_next(listener, c, sid)) {
        // serve_one stands on the left so that it runs even after an earlier failure. One failed
        // run makes the exit status 1, whatever the later ones do.
        ok = serve_one(sid, c) && ok;
        if (c.one_off) break;
    }
    tools::udp_stop_listening(listener);
    return ok ? 0 : 1;
}

int run_client_process(const Config &c, const std::string &host, uint16_t port, const std::string &mode,
                       bool separate_server) {
    int32_t sid = -1;
    int32_t rc = tools::udp_connect(c.endpoint, host, port, kConnectTimeoutMs, sid);
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: connecting to %s:%u: %s\n", host.c_str(), port,
                     tools::describe_error(rc).c_str());
        return 1;
    }
    int status = client_and_report(sid, c, mode, separate_server);
    tools::udp_close_after_peer(sid, kCloseBoundMs);
    return status;
}

// Starts this program as a one-run server on a free loopback port, with
// its standard output on a pipe; returns the port it announced, 0 on failure.
uint16_t spawn_server(const Config &c, tools::ChildProcess &child) {
    // The child listens on the address that run_udp_pair then connects to. Port 0 lets the system
    // choose, so several runs can go on side by side without agreeing on a port.
    std::vector<std::string> args = {"--server", "--announce-port", "--port", "0", "--bind", c.endpoint.bind};
    // Handed on so that both processes judge a silent session by the same limit; 0 means that the
    // option was not given.
    if (c.endpoint.liveness_ms) {
        args.push_back("--liveness");
        args.push_back(std::to_string(c.endpoint.liveness_ms));
    }
    tools::udp_key_to_args(c.endpoint, args);
    FILE *from_child = tools::spawn_self(args, child);
    unsigned port = 0;
    // If the child exits before it has announced a port, the read meets the end of the pipe,
    // fscanf does not return 1, and the port becomes 0.
    if (!from_child || std::fscanf(from_child, "port %u", &port) != 1) port = 0;
    // The announcement is the one line wanted from the pipe; the child's later messages go to
    // standard error.
    if (from_child) std::fclose(from_child);
    return static_cast<uint16_t>(port);
}

int run_udp_pair(const Config &c) {
    tools::ChildProcess child;
    uint16_t port = spawn_server(c, child);
    int status = 1;
    if (port == 0) {
        std::fprintf(stderr, "sorvperf: the server process did not start\n");
    } else {
        status = run_client_process(c, c.endpoint.bind, port, "udp", true);
    }
    // The child is waited for even when its port never arrived, so that none is left behind. A
    // failed server turns a good client result into 1, while a client's failure keeps its status
    // whatever the server says.
    if (child.id != -1 && !tools::wait_child_success(child) && status == 0) status = 1;
    return status;
}

int run_idle(const Config &c) {
    const perf::IdleResult r = perf::measure_idle(c.idle_channels, c.request.duration_ms);
    std::fputs((c.json ? perf::idle_json(r) + "\n" : perf::idle_text(r)).c_str(), stdout);
    return r.error ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    int exit_status = 0;
    auto args = tools::parse_command_line(kCommandLine, argc, argv, exit_status);
    if (!args) return exit_status;
    Config c;
    std::string error;
    if (!parse_config(*args, c, error)) return tools::print_usage(kCommandLine, argv[0], error);
    // An idle run leaves here, before the library is initialised: measure_idle has to set the
    // channel limit first, and initialises and shuts down the library itself. The interrupt
    // handler is not installed for it either, so an interrupt simply ends the process.
    if (c.idle_channels) return run_idle(c);
    catch_interrupts();

    int32_t rc = Sorv_Initialize();
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: Sorv_Initialize: %s\n", tools::describe_error(rc).c_str());
        return 1;
    }
    int status;
    // Each mode returns its status instead of exiting, so that all of them reach Sorv_DeInitialize
    // below with their sessions already given up.
    if (c.server)
        status = run_server_process(c);
    else if (c.udp)
        status = run_udp_pair(c);
    else if (!c.client_host.empty())
        status = run_client_process(c, c.client_host, c.port, "udp-remote", true);
    else
        status = run_in_process(c);
    Sorv_DeInitialize();
    return status;
}
