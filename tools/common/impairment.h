// Impairment options of the tools (--loss, --duplicate, --reorder, --delay,
// --jitter, --rate, --seed), turned into the stand-in's MeskImpairment for
// the datagrams one session sends.
#ifndef SORV_TOOLS_IMPAIRMENT_H
#define SORV_TOOLS_IMPAIRMENT_H

#include "args.h"

#include <mesk_standin.h>

#include <string>

namespace tools {

extern const OptionDef kImpairmentOptions[7];

// Starts from base (the tool's default) and applies the options given.
// Returns false with a message for an unparsable value.
bool impairment_from_args(const Args &args, const MeskImpairment &base, MeskImpairment &out,
                          std::string &error);

bool impairment_is_none(const MeskImpairment &imp);

// "loss 2% delay 5 ms jitter 1 ms" or "none".
std::string impairment_describe(const MeskImpairment &imp);

// Applies imp to what sid sends (a perfect link is set as "no impairment").
int32_t impairment_apply(int32_t sid, const MeskImpairment &imp);

} // namespace tools

#endif
