// sorvperf --plot FILE: the run's JSON document handed to sorvplot, which
// draws it into FILE (PNG or SVG).
#pragma once

#include <string>

namespace perf {

// Writes the document beside out_path, runs sorvplot on it and removes it.
// sorvplot is looked for in $SORVPLOT, beside this program, then on PATH.
// false, with a line on standard error, when no plot was made.
bool plot_run(const std::string &json_document, const std::string &out_path);

} // namespace perf
