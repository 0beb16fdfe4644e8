// The command line every tool shares: its own options plus the channel and
// impairment options, a usage text built from them, and the exits a tool
// makes before it runs (2 on a usage error, 0 for --help).
#ifndef SORV_TOOLS_COMMAND_LINE_H
#define SORV_TOOLS_COMMAND_LINE_H

#include "args.h"

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tools {

struct ToolCommandLine {
    std::string_view name;                        // "sorvcat"
    std::initializer_list<std::string_view> forms; // what follows the program name on each usage line
    std::span<const OptionDef> options;           // the tool's own options (with "help")
};

// Prints "NAME: ERROR (see ARGV0 --help)" on standard error and returns 2,
// or, for an empty error, the usage text on standard output and returns 0.
int print_usage(const ToolCommandLine &cli, const char *argv0, const std::string &error);

// Parses argv. Returns the arguments, or nothing with exit_status set when
// the tool is to exit at once (a usage error, printed; or --help, printed).
std::optional<Args> parse_command_line(const ToolCommandLine &cli, int argc, char **argv,
                                       int &exit_status);

} // namespace tools

#endif
