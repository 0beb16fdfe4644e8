// Command-line parsing shared by the tools: long options (--name VALUE or
// --name=VALUE), one-letter aliases (-l PORT), flags, and positionals; plus
// parsers for the value forms the tools accept (sizes with binary suffixes,
// percentages, durations).
//
// Parsing never exits: errors come back as text so that each tool prints its
// own usage line.
#ifndef SORV_TOOLS_ARGS_H
#define SORV_TOOLS_ARGS_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

struct OptionDef {
    std::string_view name;       // long name without the dashes
    char alias;                  // one-letter alias, or 0
    std::string_view value_name; // empty for a flag
    std::string_view help;
};

struct Args {
    std::vector<std::pair<std::string, std::string>> options; // name, value ("" for flags)
    std::vector<std::string> positional;

    bool has(std::string_view name) const;
    // The last value given for the option.
    std::optional<std::string> value(std::string_view name) const;
};

// Fills out from argv[1..]. A "--" ends the options. Returns false with a
// message in error for an unknown option or a missing value.
bool parse_args(int argc, char **argv, std::span<const OptionDef> defs, Args &out,
                std::string &error);

// The option tables of a tool, joined.
std::vector<OptionDef> join_options(std::initializer_list<std::span<const OptionDef>> tables);

// Lines of "  --name VALUE  help" for a usage text.
std::string options_help(std::span<const OptionDef> defs);

// "4096", "64k", "32M", "32MiB", "1G": bytes (k/M/G are powers of 1024).
std::optional<uint64_t> parse_size(std::string_view text);
// "2", "2%", "0.5": parts per million of a percentage, 0 to 100 %.
std::optional<uint32_t> parse_percent_ppm(std::string_view text);
// "5", "5ms", "2s", "1.5s": milliseconds.
std::optional<uint32_t> parse_duration_ms(std::string_view text);
// A plain decimal integer in [min, max].
std::optional<int64_t> parse_int(std::string_view text, int64_t min, int64_t max);

// Reads option name with parser into out when given. Returns false (and
// sets error) when given but unparsable.
template <typename T, typename Parser>
bool read_option(const Args &args, std::string_view name, Parser parser, T &out,
                 std::string &error) {
    auto text = args.value(name);
    if (!text) return true;
    auto parsed = parser(*text);
    if (!parsed) {
        error = "bad value for --" + std::string(name) + ": '" + *text + "'";
        return false;
    }
    out = static_cast<T>(*parsed);
    return true;
}

} // namespace tools

#endif
