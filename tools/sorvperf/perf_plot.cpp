// Finding sorvplot and running it on a run's document.
#include "perf_plot.h"

#include "system.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace perf {
namespace {

bool readable(const std::string &path) {
    // An empty path counts as unreadable without a call to fopen. Otherwise opening for reading is
    // the whole test, so execute permission is not looked at.
    std::FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// $SORVPLOT, the one beside this program (build tree and installation
// alike), then the first on PATH; "" when there is none.
std::string find_sorvplot() {
    if (const char *env = std::getenv("SORVPLOT"); env && readable(env)) return env;
    if (const std::string dir = tools::self_directory(); readable(dir + "/sorvplot")) return dir + "/sorvplot";
    const char *path = std::getenv("PATH");
    // Entries are cut off the front one at a time. An empty entry, as in "/a::/b", is skipped;
    // without that test it would probe /sorvplot in the root directory.
    for (std::string rest = path ? path : ""; !rest.empty();) {
        const size_t sep = rest.find_first_of(":;");
        const std::string dir = rest.substr(0, sep);
        if (!dir.empty() && readable(dir + "/sorvplot")) return dir + "/sorvplot";
        rest = sep == std::string::npos ? "" : rest.substr(sep + 1);
    }
    return "";
}

bool write_file(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed after a short write too, and because buffered
    // bytes may fail to be written until then.
    return std::fclose(f) == 0 && ok;
}

} // namespace

bool plot_run(const std::string &json_document, const std::string &out_path) {
    const std::string sorvplot = find_sorvplot();
    if (sorvplot.empty()) {
        std::fprintf(stderr, "sorvperf: --plot: sorvplot not found (beside sorvperf, on PATH or in $SORVPLOT)\n");
        return false;
    }
    // For out_path "run.png" the document goes to "run.png.run.json".
    const std::string run_path = out_path + ".run.json";
    if (!write_file(run_path, json_document)) {
        std::fprintf(stderr, "sorvperf: --plot: cannot write %s\n", run_path.c_str());
        return false;
    }
    const int status = tools::run_python_script(sorvplot, {run_path, "-o", out_path});
    // Removed before the status is looked at, so the document goes after a failed plot as well.
    std::remove(run_path.c_str());
    if (status != 0) std::fprintf(stderr, "sorvperf: --plot: %s failed (status %d)\n", sorvplot.c_str(), status);
    return status == 0;
}

} // namespace perf
