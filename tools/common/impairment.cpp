/*
 * Reads impairment options over a tool's defaults, prints the result as text and hands it to a
 * session. Loss, duplication and reordering are held in parts per million and times in
 * microseconds, while the command line takes percentages and milliseconds, so both reading and
 * printing convert.
 */
#include "impairment.h"

#include <cstdio>

namespace tools {

const OptionDef kImpairmentOptions[7] = {
    {"loss", 0, "PCT", "drop this share of the datagrams sent (e.g. 2 or 0.5%)"},
    {"duplicate", 0, "PCT", "deliver this share of the datagrams twice"},
    {"reorder", 0, "PCT", "hold this share of the datagrams back behind later ones"},
    {"delay", 0, "MS", "one-way delay of every datagram (e.g. 5, 5ms, 0.2s)"},
    {"jitter", 0, "MS", "extra random delay, uniform from 0 to MS"},
    {"rate", 0, "BYTES", "rate limit, bytes per second (e.g. 10M); 0 = none"},
    {"seed", 0, "N", "seed of the impairment decisions (replays them exactly)"},
};

bool impairment_from_args(const Args &args, const MeskImpairment &base, MeskImpairment &out,
                          std::string &error) {
    out = base;
    // Options are read in milliseconds, so a base of 2500 us becomes 2 here. That rounded copy is
    // written back only when the option was given, which keeps the base's exact microseconds
    // otherwise.
    uint32_t delay_ms = base.delay_us / 1000;
    uint32_t jitter_ms = base.jitter_us / 1000;
    bool delay_given = args.has("delay"), jitter_given = args.has("jitter");
    bool ok = read_option(args, "loss", parse_percent_ppm, out.loss_ppm, error) &&
              read_option(args, "duplicate", parse_percent_ppm, out.duplicate_ppm, error) &&
              read_option(args, "reorder", parse_percent_ppm, out.reorder_ppm, error) &&
              read_option(args, "delay", parse_duration_ms, delay_ms, error) &&
              read_option(args, "jitter", parse_duration_ms, jitter_ms, error) &&
              read_option(args, "rate", parse_size, out.rate_bytes_per_sec, error) &&
              read_option(args, "seed", [](std::string_view t) { return parse_int(t, 0, INT64_MAX); },
                          out.seed, error);
    if (!ok) return false;
    if (delay_given) out.delay_us = delay_ms * 1000;
    if (jitter_given) out.jitter_us = jitter_ms * 1000;
    return true;
}

bool impairment_is_none(const MeskImpairment &imp) {
    // The seed is left out on purpose of the test: with every rate, delay and limit at zero it has
    // nothing to decide.
    return imp.loss_ppm == 0 && imp.duplicate_ppm == 0 && imp.reorder_ppm == 0 &&
           imp.delay_us == 0 && imp.jitter_us == 0 && imp.rate_bytes_per_sec == 0;
}

std::string impairment_describe(const MeskImpairment &imp) {
    if (impairment_is_none(imp)) return "none";
    std::string text;
    char part[64];
    auto add_pct = [&](const char *name, uint32_t ppm) {
        if (!ppm) return;
        // The ppm value splits into whole percent and hundredths: 25000 gives 25000 / 10000 = 2
        // and 5000 / 100 = 50, printed as "2.50%". The leading space appears only once text has
        // content, so the parts join without a stray blank.
        std::snprintf(part, sizeof part, "%s%s %u.%02u%%", text.empty() ? "" : " ", name,
                      ppm / 10000, ppm % 10000 / 100);
        text += part;
    };
    auto add_ms = [&](const char *name, uint32_t us) {
        if (!us) return;
        // One decimal, cut and not rounded: 1590 us prints as "1.5 ms".
        std::snprintf(part, sizeof part, "%s%s %u.%01u ms", text.empty() ? "" : " ", name,
                      us / 1000, us % 1000 / 100);
        text += part;
    };
    add_pct("loss", imp.loss_ppm);
    add_pct("duplicate", imp.duplicate_ppm);
    add_pct("reorder", imp.reorder_ppm);
    add_ms("delay", imp.delay_us);
    add_ms("jitter", imp.jitter_us);
    if (imp.rate_bytes_per_sec) {
        std::snprintf(part, sizeof part, "%srate %llu B/s", text.empty() ? "" : " ",
                      static_cast<unsigned long long>(imp.rate_bytes_per_sec));
        text += part;
    }
    return text;
}

int32_t impairment_apply(int32_t sid, const MeskImpairment &imp) {
    // A null pointer stands for no impairment, so an all-zero struct is not passed on.
    return Mesk_Session_Set_Impairment(sid, impairment_is_none(imp) ? nullptr : &imp);
}

} // namespace tools
