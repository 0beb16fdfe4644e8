/*
 * Turns argv into named options and positionals, and option text into numbers. The parser matches
 * each argument against the caller's option table and stores options under their long names, so a
 * lookup finds them however they were typed. Sizes, percentages and durations strip their suffix
 * and share one fixed-point integer parser, so no floating-point rounding enters. Failures come
 * back as false or nullopt.
 */
#include "args.h"

#include <charconv>

namespace tools {

namespace {

const OptionDef *find_long(std::span<const OptionDef> defs, std::string_view name) {
    for (const auto &d : defs)
        if (d.name == name) return &d;
    return nullptr;
}

const OptionDef *find_alias(std::span<const OptionDef> defs, char alias) {
    // An alias of 0 marks an option without a short form, so it must not match.
    for (const auto &d : defs)
        if (d.alias != 0 && d.alias == alias) return &d;
    return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "12.345" scaled by 10^frac_digits, digits beyond that truncated; nullopt
// for anything but digits with at most one point.
std::optional<uint64_t> parse_fixed(std::string_view text, int frac_digits) {
    // The point may lead or trail: ".5" and "5." both pass, while "." alone fails for lack of a
    // digit. With frac_digits 0 any point is refused.
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    int frac_seen = -1; // -1: no point yet
    bool any_digit = false;
    for (char c : text) {
        if (c == '.') {
            if (frac_seen >= 0 || frac_digits == 0) return std::nullopt;
            frac_seen = 0;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        any_digit = true;
        // Surplus fraction digits are dropped only after the character check, so "0.12345" at 4
        // digits gives 1234 but "0.1234x" still fails.
        if (frac_seen >= frac_digits) continue;
        // Leaves room for the largest digit, 9, so the next line cannot wrap.
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (frac_seen >= 0) ++frac_seen;
    }
    if (!any_digit) return std::nullopt;
    // Pads the missing fraction digits: "1.5" at 3 digits arrives as 15 with one digit seen, and
    // two more factors of ten make 1500.
    for (int i = frac_seen < 0 ? 0 : frac_seen; i < frac_digits; ++i) {
        if (value > UINT64_MAX / 10) return std::nullopt;
        value *= 10;
    }
    return value;
}

} // namespace

bool Args::has(std::string_view name) const {
    for (const auto &o : options)
        if (o.first == name) return true;
    return false;
}

std::optional<std::string> Args::value(std::string_view name) const {
    // Runs through the whole list so that a repeated option's last value wins.
    std::optional<std::string> found;
    for (const auto &o : options)
        if (o.first == name) found = o.second;
    return found;
}

// Appends to out without clearing it, and on failure out keeps what was parsed before the bad
// argument.
bool parse_args(int argc, char **argv, std::span<const OptionDef> defs, Args &out,
                std::string &error) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as a positional. Options and
        // positionals may be mixed until "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            out.positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const OptionDef *def = nullptr;
        std::optional<std::string> inline_value;
        if (arg.substr(0, 2) == "--") {
            std::string_view name = arg.substr(2);
            // Splits at the first '=', so a value may itself contain one; "--name=" gives an empty
            // value, which still counts as given.
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                inline_value = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
            }
            def = find_long(defs, name);
        } else if (arg.size() == 2) {
            // Aliases stand alone: "-l 80" works, but "-l80" matches nothing and is reported as
            // unknown.
            def = find_alias(defs, arg[1]);
        }
        if (!def) {
            error = "unknown option '" + std::string(arg) + "'";
            return false;
        }
        std::string value;
        if (def->value_name.empty()) {
            if (inline_value) {
                error = "option --" + std::string(def->name) + " takes no value";
                return false;
            }
        } else if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argc) {
            // Takes the next argument as it is, even one starting with '-', and the increment
            // keeps the loop from reading it again.
            value = argv[++i];
        } else {
            error = "option --" + std::string(def->name) + " needs a value (" +
                    std::string(def->value_name) + ")";
            return false;
        }
        out.options.emplace_back(std::string(def->name), std::move(value));
    }
    return true;
}

std::vector<OptionDef> join_options(std::initializer_list<std::span<const OptionDef>> tables) {
    std::vector<OptionDef> all;
    // Copies the views, not the text behind them, so the tables' strings must outlive the result.
    for (auto t : tables) all.insert(all.end(), t.begin(), t.end());
    return all;
}

std::string options_help(std::span<const OptionDef> defs) {
    std::string text;
    for (const auto &d : defs) {
        std::string left = "  ";
        if (d.alias) {
            left += '-';
            left += d.alias;
            left += ", ";
        }
        left += "--";
        left += d.name;
        if (!d.value_name.empty()) left += " " + std::string(d.value_name);
        // Aligns the help texts at column 30; a longer left part gets two spaces instead.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "  ";
        text += left + std::string(d.help) + "\n";
    }
    return text;
}

std::optional<uint64_t> parse_size(std::string_view text) {
    uint64_t unit = 1;
    struct Suffix {
        std::string_view text;
        uint64_t unit;
    };
    // The first match ends the search, so "B" must come last: tried earlier, it would leave "64Ki"
    // of "64KiB", which is not a number.
    static constexpr Suffix kSuffixes[] = {
        {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},
        {"k", 1ull << 10},   {"K", 1ull << 10},   {"M", 1ull << 20},
        {"G", 1ull << 30},   {"B", 1},
    };
    for (const auto &s : kSuffixes) {
        if (ends_with(text, s.text)) {
            unit = s.unit;
            text.remove_suffix(s.text.size());
            break;
        }
    }
    auto number = parse_fixed(text, 0);
    // Dividing the limit tests for overflow before the multiplication: "64k" passes and gives 64 *
    // 1024 = 65536.
    if (!number || *number > UINT64_MAX / unit) return std::nullopt;
    return *number * unit;
}

std::optional<uint32_t> parse_percent_ppm(std::string_view text) {
    if (ends_with(text, "%")) text.remove_suffix(1);
    // "0.5" becomes 5000 and "100" becomes 1000000, the highest value accepted.
    auto ppm = parse_fixed(text, 4); // 1 % = 10^4 ppm
    if (!ppm || *ppm > 1000000) return std::nullopt;
    return static_cast<uint32_t>(*ppm);
}

std::optional<uint32_t> parse_duration_ms(std::string_view text) {
    std::optional<uint64_t> ms;
    // "ms" is tested before "s", since "5ms" ends with both. Only the seconds form takes a
    // fraction.
    if (ends_with(text, "ms")) {
        text.remove_suffix(2);
        ms = parse_fixed(text, 0);
    } else if (ends_with(text, "s")) {
        text.remove_suffix(1);
        ms = parse_fixed(text, 3);
    } else {
        ms = parse_fixed(text, 0);
    }
    if (!ms || *ms > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*ms);
}

std::optional<int64_t> parse_int(std::string_view text, int64_t min, int64_t max) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring end to reach the end of the text rejects trailing characters such as "12x".
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace tools
