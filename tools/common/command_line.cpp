/*
 * Joins a tool's own options with the shared key, channel and impairment tables, both for parsing
 * and for the help text. An empty optional from parse_command_line tells the tool to exit with
 * exit_status, which print_usage supplied.
 */
#include "command_line.h"

#include "channel_options.h"
#include "impairment.h"
#include "udp_session.h"

#include <cstdio>

namespace tools {

int print_usage(const ToolCommandLine &cli, const char *argv0, const std::string &error) {
    const std::string name(cli.name);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", name.c_str(), error.c_str(), argv0);
        return 2;
    }
    std::string text;
    const char *lead = "usage: ";
    for (std::string_view form : cli.forms) {
        text += lead;
        text += argv0;
        text += ' ';
        text += form;
        text += '\n';
        // Seven spaces, the width of "usage: ", so later forms line up under the first.
        lead = "       ";
    }
    text += "options:\n" + options_help(cli.options) + options_help(kUdpKeyOptions) +
            options_help(kChannelOptions) + options_help(kImpairmentOptions);
    std::fputs(text.c_str(), stdout);
    return 0;
}

std::optional<Args> parse_command_line(const ToolCommandLine &cli, int argc, char **argv,
                                       int &exit_status) {
    Args args;
    std::string error;
    // These are the four tables that print_usage lists; a table added here must be added there
    // too, or its options would work without appearing in the help.
    auto defs = join_options({cli.options, kUdpKeyOptions, kChannelOptions, kImpairmentOptions});
    if (!parse_args(argc, argv, defs, args, error)) {
        exit_status = print_usage(cli, argv[0], error);
        return std::nullopt;
    }
    if (args.has("help")) {
        exit_status = print_usage(cli, argv[0], "");
        return std::nullopt;
    }
    return args;
}

} // namespace tools
