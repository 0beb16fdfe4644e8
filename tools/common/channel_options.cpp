/*
 * Turns the shared channel options from text into a payload size and a ChannelSettings. Each
 * option has its own small converter, which returns a number or nothing, and read_option applies
 * it to the matching output.
 */
#include "channel_options.h"

#include "sorv.h"

namespace tools {

const OptionDef kChannelOptions[4] = {
    {"payload", 0, "BYTES", "packet payload size, 100 to 1280 (default 990)"},
    {"send-buffer", 0, "BYTES", "send-buffer limit: -1 wait above 1 MiB (default), 0 none, >0 hard"},
    {"ack-threshold", 0, "N", "delayed-ack threshold: in-order packets per CUM_ACK - 1 (default 0)"},
    {"congestion", 0, "MODE", "sender congestion control: design (default) or model"},
};

bool channel_options_from_args(const Args &args, uint32_t &payload, ChannelSettings &settings,
                               std::string &error) {
    auto payload_size = [](std::string_view t) { return parse_int(t, 100, 1280); };
    auto count = [](std::string_view t) { return parse_int(t, 0, UINT32_MAX); };
    // -1 and 0 have meanings of their own; positive limits may carry a suffix.
    auto send_buffer = [](std::string_view t) -> std::optional<int64_t> {
        // Plain integers go first, so -1 and 0 keep their special meaning; text that parse_int
        // refuses is tried as a size next.
        if (auto v = parse_int(t, INT32_MIN, INT32_MAX)) return v;
        auto s = parse_size(t);
        // The setting is an int32_t, so a larger size is refused here instead of being narrowed.
        if (s && *s <= INT32_MAX) return static_cast<int64_t>(*s);
        return std::nullopt;
    };
    auto mode = [](std::string_view t) -> std::optional<int64_t> {
        if (t == "design") return SORV_CONGESTION_DEFAULT;
        if (t == "model") return SORV_CONGESTION_MODEL;
        return std::nullopt;
    };
    // The && chain stops at the first option that fails, with the outputs before it possibly
    // already changed.
    return read_option(args, "payload", payload_size, payload, error) &&
           read_option(args, "send-buffer", send_buffer, settings.send_buffer, error) &&
           read_option(args, "ack-threshold", count, settings.ack_threshold, error) &&
           read_option(args, "congestion", mode, settings.congestion, error);
}

} // namespace tools
