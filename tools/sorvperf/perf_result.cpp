/*
 * Judges a finished run and renders it for people and for programs. make_result compares what the
 * client saw with what the server reported, collects the mismatches as lines in problems, and
 * calls the run verified when that list is empty. result_text and result_json then read the
 * finished RunResult without checking the streams again. run_heading and interval_text need no
 * result: they work from the request and a single sample, so they can be used while the run is
 * still going. Small helpers shared by the text and JSON paths turn microseconds and bytes into
 * seconds and rates.
 */
#include "perf_result.h"

#include "error_text.h"
#include "impairment.h"
#include "perf_streams.h"
#include "progress.h"

#include <cstdio>

namespace perf {

namespace {

// Checks one direction of every stream: the receiver got exactly the
// sender's bytes (and, with an amount, the share of the stream).
DirectionTotal verify_direction(bool reverse, const RunRequest &req, const std::vector<StreamResult> &sent,
                                const std::vector<StreamResult> &received, RunResult &r) {
    // Appends to r.problems as it goes. The sender's figures are summed before the checks, but a
    // stream's bytes are added only when size and hash agree, so total.bytes is the verified
    // amount and may be less than what was moved.
    DirectionTotal total;
    total.reverse = reverse;
    uint32_t with_rtt = 0;
    const std::string label = reverse ? "server to client" : "client to server";
    for (uint32_t k = 0; k < req.channels; ++k) {
        std::string where = label + " stream " + std::to_string(k + 1) + ": ";
        // A side that reported fewer streams than requested gives a problem line for the missing
        // stream instead of an index past the vector's end.
        if (k >= sent.size() || k >= received.size()) {
            r.problems.push_back(where + "no result");
            continue;
        }
        const StreamResult &s = sent[k], &v = received[k];
        add_figures(total.sender, s.sender, with_rtt);
        const uint64_t share = stream_share(req.amount, req.channels, k);
        // An error code does not end the checks: the same stream can also get a byte count or hash
        // line below.
        if (s.error) r.problems.push_back(where + "sender: " + tools::describe_error(s.error));
        if (v.error) r.problems.push_back(where + "receiver: " + tools::describe_error(v.error));
        // Sizes are compared first, so a short stream is not reported as a hash mismatch too. A
        // share of 0 means there is no set size to test. With a share of 1000, a stream fails even
        // if both ends agree on 900 bytes.
        if (v.bytes != s.bytes || (share && v.bytes != share))
            r.problems.push_back(where + std::to_string(v.bytes) + " bytes received of " +
                                 std::to_string(s.bytes) + " sent");
        else if (v.hash != s.hash)
            r.problems.push_back(where + "hash mismatch");
        else
            total.bytes += v.bytes;
    }
    r.verified_bytes += total.bytes;
    return total;
}

// Used for a ping run and for pings beside bulk streams. The server's echo count must equal the
// number of round trips the client timed; the verified bytes are taken from the client's count.
void verify_ping(const RunRequest &req, const ClientOutcome &c, RunResult &r) {
    r.ping = ping_summary(c.ping_rtt_us);
    if (c.ping_error) r.problems.push_back("ping: " + tools::describe_error(c.ping_error));
    if (c.server.echoed != r.ping.count)
        r.problems.push_back("ping: " + std::to_string(c.server.echoed) + " messages echoed, " +
                             std::to_string(r.ping.count) + " timed");
    // The amount is held against the pings in a ping run alone, since beside bulk streams it
    // belongs to the streams. Going past it is fine, as an amount that is no multiple of the
    // message size cannot be met exactly.
    if (req.kind == RunKind::Ping && req.amount && r.ping.count * kPingMessage < req.amount)
        r.problems.push_back("ping: fewer messages than asked");
    r.verified_bytes += r.ping.count * kPingMessage;
}

double seconds(uint64_t us) { return static_cast<double>(us) / 1e6; }

// A span of zero gives 0.0; dividing would yield inf or nan, which JSON cannot represent. 10485760
// bytes in 2 s give 5.0.
double mib_per_s(uint64_t bytes, uint64_t us) {
    return us ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds(us) : 0.0;
}
double bits_per_s(uint64_t bytes, uint64_t us) {
    return us ? static_cast<double>(bytes) * 8.0 / seconds(us) : 0.0;
}

std::string fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string ms_text(uint32_t us) { return fixed(static_cast<double>(us) / 1000.0, 2) + " ms"; }


// Quotes and backslashes get a backslash, and control characters are dropped, not escaped, so a
// line break in a message vanishes. The cast to unsigned matters where char is signed: without it,
// bytes of UTF-8 text from 0x80 up would be negative and dropped too.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// 0 to 1000000 us gives "[ 0.00- 1.00 s]". Padding to five characters keeps the width constant up
// to 99.99 s.
std::string span_text(uint64_t start_us, uint64_t end_us) {
    char text[48];
    std::snprintf(text, sizeof text, "[%5.2f-%5.2f s]", seconds(start_us), seconds(end_us));
    return text;
}

// The run's direction in JSON, by Direction's value.
constexpr const char *kDirectionKeys[] = {"forward", "reverse", "both"};

std::string direction_name(bool reverse) { return reverse ? "reverse" : "forward"; }

// The columns of a direction's line, and of the heading above them.
constexpr const char *kDirectionColumns = "%-3s %10s %13s %15s %8s %6s %10s";

// "fwd  12.3 MiB  98.5 MiB/s  826.3 Mbit/s  retr 12  cwnd 45  srtt 5.31 ms"
std::string direction_text(bool reverse, uint64_t bytes, uint64_t us, uint64_t retransmitted, uint32_t cwnd,
                           uint32_t srtt_us) {
    char text[192];
    const std::string mbit = fixed(bits_per_s(bytes, us) / 1e6, 1) + " Mbit/s";
    // The numbers are turned into strings first because the shared format has string fields
    // throughout, which lets run_heading put the column names through it.
    std::snprintf(text, sizeof text, kDirectionColumns, reverse ? "rev" : "fwd", tools::format_bytes(bytes).c_str(),
                  tools::format_rate(bytes, us).c_str(), mbit.c_str(), std::to_string(retransmitted).c_str(),
                  std::to_string(cwnd).c_str(), ms_text(srtt_us).c_str());
    return text;
}

std::string ping_text(const PingSample &p) {
    return std::to_string(p.count) + " round trips  median " + std::to_string(p.median_us) + " us  p99 " +
           std::to_string(p.p99_us) + " us  max " + std::to_string(p.max_us) + " us";
}

// A nonzero amount takes precedence over the duration, the same choice progress_meter makes.
std::string run_length(const RunRequest &q) {
    if (q.amount)
        return tools::format_bytes(q.amount) + (q.kind == RunKind::Ping ? " of 64-byte messages" : " per direction");
    return "for " + fixed(static_cast<double>(q.duration_ms) / 1000.0, 1) + " s";
}

std::string direction_label(const RunRequest &q) {
    if (q.kind == RunKind::Ping) return "ping (64-byte messages written, flushed, echoed)";
    // Indexed by Direction's value like kDirectionKeys, so a new or reordered value means changing
    // both tables.
    static constexpr const char *kWords[] = {"forward (client sends)", "reverse (server sends)", "both ways"};
    return std::to_string(q.channels) + (q.channels == 1 ? " stream " : " streams ") +
           kWords[static_cast<size_t>(q.direction)] + (q.ping_beside ? ", 64-byte pings beside" : "");
}

std::string send_buffer_text(int32_t limit, bool model) {
    // The order of the tests matters: the plain -1 case below would otherwise also catch the
    // model. Zero and negative limits other than -1 fall through to "(none)".
    if (limit == -1 && model) return "-1 (wait above 1 MiB or twice the modelled bandwidth-delay product unacknowledged)";
    if (limit == -1) return "-1 (wait above 1 MiB unacknowledged)";
    if (limit > 0) return std::to_string(limit) + " B (hard limit)";
    return std::to_string(limit) + " (none)";
}

std::string ping_json(const PingSample &p) {
    return "{\"count\":" + std::to_string(p.count) + ",\"median_us\":" + std::to_string(p.median_us) +
           ",\"p99_us\":" + std::to_string(p.p99_us) + ",\"max_us\":" + std::to_string(p.max_us) + "}";
}

// Serves both an interval and the whole run; the caller passes the span that belongs to the bytes,
// from which both rates are worked out.
std::string direction_json(bool reverse, uint64_t bytes, uint64_t us, const SenderFigures &f) {
    return "{\"direction\":\"" + direction_name(reverse) + "\",\"bytes\":" + std::to_string(bytes) +
           ",\"seconds\":" + fixed(seconds(us), 6) + ",\"bits_per_second\":" + fixed(bits_per_s(bytes, us), 0) +
           ",\"mib_per_second\":" + fixed(mib_per_s(bytes, us), 3) + ",\"data_packets\":" +
           std::to_string(f.data_sent) + ",\"retransmits\":" + std::to_string(f.retransmitted) +
           ",\"cwnd_packets\":" + std::to_string(f.cwnd) + ",\"srtt_us\":" + std::to_string(f.srtt_us) +
           ",\"rto_us\":" + std::to_string(f.rto_us) + "}";
}

std::string interval_json(const IntervalSample &s, bool ping) {
    const uint64_t us = s.end_us - s.start_us;
    std::string j = "{\"start\":" + fixed(seconds(s.start_us), 3) + ",\"end\":" + fixed(seconds(s.end_us), 3);
    // An interval of pings alone has no "directions" key, unlike the "end" object, which carries
    // the array even when it is empty.
    if (ping && s.directions.empty()) return j + ",\"ping\":" + ping_json(s.ping) + "}";
    std::string dirs;
    for (const DirectionSample &d : s.directions) {
        // A sample holds just these three figures; the others keep SenderFigures' defaults.
        SenderFigures f;
        f.retransmitted = d.retransmitted;
        f.cwnd = d.cwnd;
        f.srtt_us = d.srtt_us;
        dirs += (dirs.empty() ? "" : ",") + direction_json(d.reverse, d.bytes, us, f);
    }
    return j + ",\"directions\":[" + dirs + "]" + (ping ? ",\"ping\":" + ping_json(s.ping) : "") + "}";
}

// The duration is written as null when an amount bounds the run, so a reader can tell which limit
// applied. The note goes through json_string because it is free text, while the other strings here
// are fixed words.
std::string request_json(const RunRequest &q, const std::string &note) {
    const MeskImpairment &m = q.impairment;
    return "{\"kind\":\"" + std::string(q.kind == RunKind::Ping ? "ping" : "bulk") + "\",\"direction\":\"" +
           kDirectionKeys[static_cast<size_t>(q.direction)] +
           "\",\"channels\":" + std::to_string(q.channels) + ",\"amount\":" + std::to_string(q.amount) +
           ",\"duration_s\":" + (q.amount ? std::string("null") : fixed(q.duration_ms / 1000.0, 3)) +
           ",\"payload\":" + std::to_string(q.payload) + ",\"ack_threshold\":" + std::to_string(q.ack_threshold) +
           ",\"send_buffer\":" + std::to_string(q.send_buffer) +
           ",\"congestion\":\"" + (q.congestion ? "model" : "design") +
           "\",\"ping_beside\":" + (q.ping_beside ? "true" : "false") + ",\"impairment\":{\"loss_ppm\":" +
           std::to_string(m.loss_ppm) + ",\"duplicate_ppm\":" + std::to_string(m.duplicate_ppm) +
           ",\"reorder_ppm\":" + std::to_string(m.reorder_ppm) + ",\"delay_us\":" + std::to_string(m.delay_us) +
           ",\"jitter_us\":" + std::to_string(m.jitter_us) + ",\"rate_bytes_per_sec\":" +
           std::to_string(m.rate_bytes_per_sec) + ",\"seed\":" + std::to_string(m.seed) +
           ",\"note\":" + json_string(note) + "}}";
}

} // namespace

// Client and server figures must both be in the outcome by now, as the checks pair one side's sent
// streams with the other side's received ones.
RunResult make_result(const std::string &mode, const RunRequest &req, const ClientOutcome &client,
                      bool add_server_cpu) {
    RunResult r;
    r.mode = mode;
    r.request = req;
    r.elapsed_us = client.elapsed_us;
    // Process CPU time already covers both roles when they share a process, so adding the server's
    // figure there would count it twice.
    r.cpu_us = client.cpu_us + (add_server_cpu ? client.server.cpu_us : 0);
    r.create_us = client.create_us;
    r.intervals = client.intervals;
    // After a failed run the streams are not compared: the one problem names the stage and the
    // error, and the directions stay empty.
    if (client.error) {
        r.problems.push_back(client.stage + ": " + tools::describe_error(client.error));
    } else if (req.kind == RunKind::Ping) {
        verify_ping(req, client, r);
    } else {
        const ClientOutcome &c = client;
        // Forward pairs the client's sent streams with the server's received ones; reverse swaps
        // the two sides.
        if (sends_forward(req)) r.directions.push_back(verify_direction(false, req, c.sent, c.server.received, r));
        if (sends_reverse(req)) r.directions.push_back(verify_direction(true, req, c.server.sent, c.received, r));
        if (req.ping_beside) verify_ping(req, client, r);
    }
    // Has to follow the checks above, since they report by adding to r.problems.
    r.verified = r.problems.empty();
    r.client_lost = client.counters.dropped_loss;
    r.server_lost = client.server.counters.dropped_loss;
    return r;
}

std::string run_heading(const std::string &mode, const RunRequest &q, const std::string &impairment_note) {
    std::string t = "sorvperf: " + direction_label(q) + " " + run_length(q) + " (" + mode + "), payload " +
                    std::to_string(q.payload) + " B, delayed-ack threshold " + std::to_string(q.ack_threshold) +
                    ", send buffer " + send_buffer_text(q.send_buffer, q.congestion != 0) +
                    (q.congestion ? ", congestion model" : "") + "\n";
    t += "  link: " + impairment_note + "\n";
    if (q.kind == RunKind::Ping) return t + "  interval           round trips in it\n";
    char columns[192];
    // The rows' own format string is used here, so a changed column width applies to heading and
    // figures together.
    std::snprintf(columns, sizeof columns, kDirectionColumns, "dir", "transfer", "rate", "rate", "retr", "cwnd",
                  "srtt");
    return t + "  interval           " + columns + "\n" +
           "  (transfer: forward, acknowledged to the client; reverse, read by it;\n"
           "   retr, cwnd (packets), srtt: the sender's data packets sent again, window, smoothed round trip)\n";
}

// Yields one line per direction sample, all with the same time span, plus a ping line when pings
// run beside. A ping run gives its single line and returns early.
std::string interval_text(const RunRequest &req, const IntervalSample &s) {
    std::string lead = "  " + span_text(s.start_us, s.end_us) + "  ";
    if (req.kind == RunKind::Ping) return lead + ping_text(s.ping) + "\n";
    std::string t;
    for (const DirectionSample &d : s.directions)
        t += lead + direction_text(d.reverse, d.bytes, s.end_us - s.start_us, d.retransmitted, d.cwnd, d.srtt_us) +
             "\n";
    if (req.ping_beside) t += lead + "ping " + ping_text(s.ping) + "\n";
    return t;
}

// The design mode resending more than 1% of its packets is a lossy or
// overfilled path, where the model mode moves more: say so under the summary.
std::string mode_hint(const RunResult &r) {
    // The hint recommends the model, so a run that already uses it gets none, and neither does a
    // ping run.
    if (r.request.congestion || r.request.kind != RunKind::Bulk) return "";
    uint64_t sent = 0, resent = 0;
    for (const DirectionTotal &d : r.directions) {
        sent += d.sender.data_sent;
        resent += d.sender.retransmitted;
    }
    // Integer arithmetic keeps the limit exact: 100 resent of 10000 is just 1% and gives no hint,
    // while 200 gives "2.0%". With no directions, as after a client error, sent is 0 and the
    // division below is not reached.
    if (sent == 0 || resent * 100 <= sent) return "";
    return "  hint         " + fixed(100.0 * static_cast<double>(resent) / static_cast<double>(sent), 1) +
           "% of the data packets were resent; on lossy or long paths --congestion model keeps the\n"
           "               rate (README, Real paths: 0.8 against 11.1 MB/s at 50 ms and 1% loss)\n";
}

// Rates here use the whole elapsed time for each direction. After a failure the text still shows
// the directions that were checked, with their verified bytes, and then lists the problems.
std::string result_text(const RunResult &r, const std::string &impairment_note) {
    std::string t = "  - - - - - - - - - - - - - - - - - - - - - - - - -\n";
    const std::string lead = "  " + span_text(0, r.elapsed_us) + "  ";
    if (r.request.kind == RunKind::Ping) t += lead + ping_text(r.ping) + "\n";
    for (const DirectionTotal &d : r.directions)
        t += lead +
             direction_text(d.reverse, d.bytes, r.elapsed_us, d.sender.retransmitted, d.sender.cwnd, d.sender.srtt_us) +
             "  (" + std::to_string(d.sender.data_sent) + " data packets)\n";
    if (r.request.ping_beside) t += lead + "ping " + ping_text(r.ping) + "\n";
    if (r.verified) {
        t += "  verified     " + std::to_string(r.verified_bytes) + " bytes" +
             (r.request.kind == RunKind::Ping ? ", every echo matched\n" : ", hashes match\n");
    } else {
        t += "  FAILED       " + std::to_string(r.verified_bytes) + " bytes verified\n";
        for (const auto &p : r.problems) t += "               " + p + "\n";
    }
    t += "  link         " + impairment_note + "\n";
    t += "  lost         " + std::to_string(r.client_lost) + " of the client's datagrams and " +
         std::to_string(r.server_lost) + " of the server's, by the impairment\n";
    // The share is relative to a single core and can pass 100: 3 s of CPU time over 2 s of run
    // gives 150%. An elapsed time of 0 prints 0%.
    t += "  cpu          " + fixed(seconds(r.cpu_us), 2) + " s (" +
         fixed(r.elapsed_us ? 100.0 * static_cast<double>(r.cpu_us) / static_cast<double>(r.elapsed_us) : 0.0, 0) +
         "% of one core, both peers)\n";
    // A creation time of 0 leaves the line out, whereas the JSON writes create_ms in either case.
    if (r.create_us) t += "  created      control channel in " + fixed(static_cast<double>(r.create_us) / 1000.0, 1) + " ms\n";
    return t + mode_hint(r);
}

// Builds the three lists first, putting a comma before an entry once the list has text, so empty
// lists stay valid as "[]". The result is one line of JSON without a line break at its end.
std::string result_json(const RunResult &r, const std::string &impairment_note) {
    std::string intervals, dirs, problems;
    // One flag decides for the intervals and the end object alike, so ping figures appear in both
    // or in neither.
    const bool ping = times_pings(r.request);
    for (const IntervalSample &s : r.intervals)
        intervals += (intervals.empty() ? "" : ",") + interval_json(s, ping);
    for (const DirectionTotal &d : r.directions)
        dirs += (dirs.empty() ? "" : ",") + direction_json(d.reverse, d.bytes, r.elapsed_us, d.sender);
    for (const auto &p : r.problems) problems += (problems.empty() ? "" : ",") + json_string(p);
    std::string end = "{\"seconds\":" + fixed(seconds(r.elapsed_us), 6) + ",\"verified\":" +
                      (r.verified ? "true" : "false") + ",\"bytes\":" + std::to_string(r.verified_bytes) +
                      ",\"directions\":[" + dirs + "]" + (ping ? ",\"ping\":" + ping_json(r.ping) : "") +
                      ",\"cpu_seconds\":" + fixed(seconds(r.cpu_us), 6) +
                      ",\"create_ms\":" + fixed(static_cast<double>(r.create_us) / 1000.0, 1) + ",\"client_lost\":" +
                      std::to_string(r.client_lost) + ",\"server_lost\":" + std::to_string(r.server_lost) +
                      ",\"problems\":[" + problems + "]}";
    return "{\"tool\":\"sorvperf\",\"mode\":" + json_string(r.mode) + ",\"start\":" +
           request_json(r.request, impairment_note) + ",\"intervals\":[" + intervals + "],\"end\":" + end + "}";
}

} // namespace perf
