// sorvperf: measures channels. By default both peers run in this process
// over the stand-in's in-process pair; --udp runs the server as a second
// process over loopback UDP, --server / --client HOST across machines.
#include "args.h"
#include "channel_options.h"
#include "command_line.h"
#include "error_text.h"
#include "impairment.h"
#include "perf_peer.h"
#include "perf_result.h"
#include "udp_session.h"

#include <sorv.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tools::OptionDef;

constexpr uint16_t kDefaultPort = 7231;
constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kAcceptTimeoutMs = 30000;
constexpr uint32_t kCloseBoundMs = 5000;

constexpr OptionDef kOptions[] = {
    {"amount", 0, "BYTES", "bytes per direction, split over the channels (default 256M)"},
    {"both", 0, "", "send the amount both ways at once"},
    {"channels", 0, "N", "data channels, 1 to 31 (default 1)"},
    {"no-impairment", 0, "", "a perfect link (default: loss 2%, delay 5 ms each way)"},
    {"data-seed", 0, "N", "seed of the payload pattern (default 1)"},
    {"udp", 0, "", "run the server as a second process over loopback UDP"},
    {"server", 0, "", "serve one run over UDP"},
    {"client", 0, "HOST", "run against a sorvperf --server on HOST"},
    {"port", 0, "PORT", "UDP port (default 7231; --server 0 picks a free one)"},
    {"bind", 0, "ADDR", "address the server listens on (default 127.0.0.1)"},
    {"liveness", 0, "MS", "session silence that counts as a lost peer (default 10 s)"},
    {"json", 0, "", "print one JSON line instead of the text result"},
    {"no-progress", 0, "", "no progress line"},
    {"announce-port", 0, "", "server: print the bound port on standard output first"},
    {"help", 'h', "", "this text"},
};

struct Config {
    perf::RunRequest request;
    tools::UdpEndpoint endpoint;
    uint16_t port = kDefaultPort;
    bool udp = false, server = false, json = false, progress = true, announce = false;
    std::string client_host;
};

const tools::ToolCommandLine kCommandLine{
    "sorvperf",
    {"[options]                 both peers here, in-process pair",
     "--udp [options]           two processes over loopback UDP",
     "--server [--port P]       serve one run over UDP",
     "--client HOST [options]   run against a server"},
    kOptions,
};

MeskImpairment default_impairment() {
    MeskImpairment m{};
    m.loss_ppm = 20000;
    m.delay_us = 5000;
    m.seed = 1;
    return m;
}

bool parse_config(const tools::Args &args, Config &c, std::string &error) {
    perf::RunRequest &q = c.request;
    MeskImpairment base = args.has("no-impairment") ? MeskImpairment{} : default_impairment();
    auto channels = [](std::string_view t) { return tools::parse_int(t, 1, perf::kMaxDataChannels); };
    auto port = [](std::string_view t) { return tools::parse_int(t, 0, 65535); };
    auto seed = [](std::string_view t) { return tools::parse_int(t, 0, INT64_MAX); };
    bool ok = tools::read_option(args, "amount", tools::parse_size, q.amount, error) &&
              tools::read_option(args, "channels", channels, q.channels, error) &&
              tools::read_option(args, "data-seed", seed, q.data_seed, error) &&
              tools::read_option(args, "port", port, c.port, error) &&
              tools::read_option(args, "liveness", tools::parse_duration_ms, c.endpoint.liveness_ms,
                                 error) &&
              tools::impairment_from_args(args, base, q.impairment, error);
    tools::ChannelSettings settings{q.send_buffer, q.ack_threshold};
    ok = ok && tools::channel_options_from_args(args, q.payload, settings, error);
    if (!ok) return false;
    q.send_buffer = settings.send_buffer;
    q.ack_threshold = settings.ack_threshold;
    q.both_ways = args.has("both") ? 1 : 0;
    if (auto bind = args.value("bind")) c.endpoint.bind = *bind;
    c.udp = args.has("udp");
    c.server = args.has("server");
    c.json = args.has("json");
    c.progress = !args.has("no-progress") && !c.json;
    c.announce = args.has("announce-port");
    if (auto host = args.value("client")) c.client_host = *host;
    if (args.has("bind") && !c.client_host.empty()) {
        error = "--bind applies to --server and --udp"; // a connecting session picks its own
        return false;
    }
    if (int(c.udp) + int(c.server) + int(!c.client_host.empty()) > 1) {
        error = "--udp, --server and --client exclude each other";
        return false;
    }
    if (!args.positional.empty()) {
        error = "unexpected argument '" + args.positional[0] + "'";
        return false;
    }
    return true;
}

// Runs the client with the progress line, and prints the result.
int client_and_report(int32_t sid, const Config &c, const std::string &mode, bool separate_server) {
    tools::Progress progress;
    perf::ProgressHook hook;
    if (c.progress) {
        tools::progress_start(progress);
        hook = [&](const tools::ProgressFigures &f) { tools::progress_update(progress, f); };
    }
    perf::ClientOutcome outcome;
    perf::run_client(sid, c.request, hook, outcome);
    if (c.progress && progress.live && progress.drawn) std::fprintf(stderr, "\r\033[K");
    perf::RunResult result = perf::make_result(mode, c.request, outcome, separate_server);
    std::string text = c.json ? perf::result_json(result) + "\n" : perf::result_text(result);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return result.verified ? 0 : 1;
}

int run_in_process(const Config &c) {
    int32_t a = -1, b = -1;
    int32_t rc = Mesk_Pair_Create(&a, &b);
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: in-process pair: %s\n", tools::describe_error(rc).c_str());
        return 1;
    }
    perf::ServerOutcome server;
    std::thread server_thread([&] { perf::run_server(b, server); });
    int status = client_and_report(a, c, "in-process", false);
    server_thread.join();
    Mesk_Pair_Destroy(a);
    return status;
}

int run_server_process(const Config &c) {
    tools::UdpEndpoint endpoint = c.endpoint;
    endpoint.port = c.port;
    tools::UdpListener listener;
    int32_t rc = tools::udp_listen(endpoint, listener);
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: listening on %s:%u: %s\n", endpoint.bind.c_str(),
                     endpoint.port, tools::describe_error(rc).c_str());
        return 1;
    }
    if (c.announce) {
        std::printf("port %u\n", listener.port);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "sorvperf: serving one run on %s:%u\n", endpoint.bind.c_str(),
                     listener.port);
    }
    int32_t sid = -1;
    rc = tools::udp_accept(listener, c.announce ? kAcceptTimeoutMs : 0, sid);
    if (rc < 0) {
        tools::udp_stop_listening(listener);
        std::fprintf(stderr, "sorvperf server: accepting: %s\n", tools::describe_error(rc).c_str());
        return 1;
    }
    perf::ServerOutcome out;
    perf::run_server(sid, out);
    tools::udp_close(sid);
    tools::udp_stop_listening(listener);
    if (out.error) {
        std::fprintf(stderr, "sorvperf server: %s: %s\n", out.stage.c_str(),
                     tools::describe_error(out.error).c_str());
        return 1;
    }
    if (!c.announce) {
        uint64_t bytes = 0;
        for (const auto &s : out.report.received) bytes += s.bytes;
        std::fprintf(stderr, "sorvperf server: received %llu bytes on %u channels\n",
                     static_cast<unsigned long long>(bytes), out.request.channels);
    }
    return 0;
}

int run_client_process(const Config &c, const std::string &host, uint16_t port,
                       const std::string &mode, bool separate_server) {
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

// Starts this program as the server on a free loopback port, with its
// standard output on a pipe; returns the port it announced, 0 on failure.
uint16_t spawn_server(const Config &c, pid_t &child) {
    // Everything the child needs is built before fork: between fork and
    // exec it may only call async-signal-safe functions.
    std::string liveness = std::to_string(c.endpoint.liveness_ms);
    std::vector<const char *> argv = {"sorvperf", "--server", "--announce-port", "--port", "0",
                                      "--bind", c.endpoint.bind.c_str()};
    if (c.endpoint.liveness_ms) {
        argv.push_back("--liveness");
        argv.push_back(liveness.c_str());
    }
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return 0;
    child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv("/proc/self/exe", const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return 0;
    }
    FILE *from_child = fdopen(fds[0], "r");
    unsigned port = 0;
    if (!from_child || std::fscanf(from_child, "port %u", &port) != 1) port = 0;
    if (from_child) std::fclose(from_child);
    return static_cast<uint16_t>(port);
}

int run_udp_pair(const Config &c) {
    pid_t child = -1;
    uint16_t port = spawn_server(c, child);
    int status = 1;
    if (port == 0) {
        std::fprintf(stderr, "sorvperf: the server process did not start\n");
    } else {
        status = run_client_process(c, c.endpoint.bind, port, "udp", true);
    }
    int child_status = 0;
    if (child > 0 && waitpid(child, &child_status, 0) == child &&
        !(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) && status == 0)
        status = 1;
    return status;
}

} // namespace

int main(int argc, char **argv) {
    int exit_status = 0;
    auto args = tools::parse_command_line(kCommandLine, argc, argv, exit_status);
    if (!args) return exit_status;
    Config c;
    std::string error;
    if (!parse_config(*args, c, error)) return tools::print_usage(kCommandLine, argv[0], error);

    int32_t rc = Sorv_Initialize();
    if (rc < 0) {
        std::fprintf(stderr, "sorvperf: Sorv_Initialize: %s\n", tools::describe_error(rc).c_str());
        return 1;
    }
    int status;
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
