// sorvcat: netcat for channels. Copies standard input to a channel and the
// channel to standard output, over a UDP session of the stand-in.
//
// Ending: a channel has no half-close, so the end of input is told to the
// peer on a second, control channel (the next session channel) and the
// channels close only once both sides' inputs have ended and each side has
// read all the other sent (catsession.cpp). Exit status 0 only when the
// transfer completed both ways.
#include "args.h"
#include "catsession.h"
#include "channel_options.h"
#include "command_line.h"
#include "key_file.h"

#include <cstdio>

namespace {

using tools::OptionDef;

constexpr OptionDef kOptions[] = {
    {"listen", 'l', "PORT", "listen on PORT (0: a free one, printed) and accept one session"},
    {"bind", 0, "ADDR", "address to listen on (default 127.0.0.1)"},
    {"channel", 0, "N", "session channel of the data, 0 to 31 (default 0); N+1 carries the end"},
    {"no-stdin", 'd', "", "do not read standard input; only receive"},
    {"progress", 0, "", "progress line on standard error (summary when not a terminal)"},
    {"timeout", 0, "MS", "how long to wait for the peer (default: listen forever, connect 10 s)"},
    {"liveness", 0, "MS", "session silence that counts as a lost peer (default 10 s)"},
    {"make-key", 0, "FILE", "write a new random key to FILE (readable by its owner only) and exit"},
    {"help", 'h', "", "this text"},
};

const tools::ToolCommandLine kCommandLine{
    "sorvcat",
    {"[options] -l PORT      listen for one session", "[options] HOST PORT    connect to a listening sorvcat",
     "--make-key FILE        make a key file for --key-file"},
    kOptions,
};

bool parse_config(const tools::Args &args, cat::Config &c, std::string &error) {
    auto port = [](std::string_view t) { return tools::parse_int(t, 0, 65535); };
    auto channel = [](std::string_view t) { return tools::parse_int(t, 0, 31); };
    bool ok = tools::read_option(args, "listen", port, c.endpoint.port, error) &&
              tools::read_option(args, "channel", channel, c.session_channel, error) &&
              tools::channel_options_from_args(args, c.payload, c.settings, error) &&
              tools::read_option(args, "timeout", tools::parse_duration_ms, c.timeout_ms, error) &&
              tools::read_option(args, "liveness", tools::parse_duration_ms,
                                 c.endpoint.liveness_ms, error) &&
              tools::impairment_from_args(args, MeskImpairment{}, c.impairment, error) &&
              tools::udp_key_from_args(args, c.endpoint, error);
    if (!ok) return false;
    c.listen = args.has("listen");
    c.read_stdin = !args.has("no-stdin");
    c.progress = args.has("progress");
    c.timeout_given = args.has("timeout");
    if (auto bind = args.value("bind")) c.endpoint.bind = *bind;
    if (args.has("bind") && !c.listen) {
        error = "--bind applies to the listening side (-l)"; // a connecting session picks its own
        return false;
    }
    size_t want = c.listen ? 0 : 2;
    if (args.positional.size() != want) {
        error = c.listen ? "no HOST PORT with -l" : "HOST and PORT expected";
        return false;
    }
    if (!c.listen) {
        c.host = args.positional[0];
        auto p = port(args.positional[1]);
        if (!p || *p == 0) {
            error = "bad PORT '" + args.positional[1] + "'";
            return false;
        }
        c.peer_port = static_cast<uint16_t>(*p);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int exit_status = 0;
    auto args = tools::parse_command_line(kCommandLine, argc, argv, exit_status);
    if (!args) return exit_status;
    std::string error;
    if (auto key_file = args->value("make-key")) {
        if (tools::make_key_file(*key_file, error)) return 0;
        std::fprintf(stderr, "sorvcat: %s\n", error.c_str());
        return 1;
    }
    cat::Config config;
    if (!parse_config(*args, config, error)) return tools::print_usage(kCommandLine, argv[0], error);
    return cat::run(config);
}
