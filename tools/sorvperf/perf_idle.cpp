/*
 * Creates channels that carry nothing and measures the CPU time the process spends while they
 * exist. measure_idle spreads them over as many session pairs as needed, sleeps for the asked time
 * between two readings of the CPU clock, and takes everything down again. If the set-up fails, the
 * sleep is skipped and the result carries the code instead. The two formatting functions work from
 * that result alone.
 */
#include "perf_idle.h"

#include "error_text.h"
#include "perf_peer.h"
#include "progress.h"

#include <mesk_standin.h>
#include <sorv.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace perf {

namespace {

constexpr uint32_t kPairsPerSession = MESK_CHANNELS - 1;
constexpr uint32_t kCreateTimeoutMs = 15000;

// One session pair and the channels created on it.
struct IdleSession {
    int32_t a = -1, b = -1;
    uint32_t created = 0; // channel pairs
};

// Creates count channel pairs on session channels 1..count of one pair:
// each end on a thread of its own, since Sorv_Create waits for its peer.
int32_t create_pairs(IdleSession &s, uint32_t count) {
    int32_t rc = Mesk_Pair_Create(&s.a, &s.b);
    if (rc < 0) return rc;
    // Written by the far thread and read here after the join, so it needs no lock.
    int32_t far_error = 0;
    std::thread far([&] {
        for (uint32_t k = 1; k <= count && far_error == 0; ++k) {
            int32_t id = Sorv_Create(s.b, kCreateTimeoutMs, static_cast<uint8_t>(k));
            if (id < 0) far_error = id;
        }
    });
    for (uint32_t k = 1; k <= count && rc >= 0; ++k) {
        rc = Sorv_Create(s.a, kCreateTimeoutMs, static_cast<uint8_t>(k));
        if (rc >= 0) ++s.created;
    }
    far.join();
    // An error of the near end comes first; the far end's is returned when the near one had none.
    return rc < 0 ? rc : far_error;
}

} // namespace

IdleResult measure_idle(uint32_t channels, uint32_t duration_ms) {
    IdleResult r;
    const uint32_t pairs = (channels + 1) / 2;
    // Each pair takes two slots, as both of its ends live in this process.
    Sorv_Set_Max_Channel_Number(static_cast<int32_t>(pairs * 2));
    int32_t rc = Sorv_Initialize();
    // Rounded up: 100 channels are 50 pairs, and with 31 to a session (50 + 30) / 31 gives 2
    // sessions, holding 31 and 19 pairs.
    std::vector<IdleSession> sessions((pairs + kPairsPerSession - 1) / kPairsPerSession);
    for (uint32_t i = 0; i < sessions.size() && rc >= 0; ++i)
        rc = create_pairs(sessions[i], std::min(kPairsPerSession, pairs - i * kPairsPerSession));
    // Counted after a failure too, so the result tells how far the set-up came.
    for (const IdleSession &s : sessions) r.channels += s.created * 2;
    if (rc < 0) {
        r.error = rc;
        r.stage = "creating the channels";
    } else {
        // Read once the channels exist, which keeps the cost of creating them out of the figure.
        const uint64_t cpu0 = process_cpu_us(), t0 = tools::monotonic_us();
        std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
        r.cpu_us = process_cpu_us() - cpu0;
        r.elapsed_us = tools::monotonic_us() - t0;
    }
    Sorv_DeInitialize();
    for (const IdleSession &s : sessions)
        if (s.a >= 0) Mesk_Pair_Destroy(s.a);
    return r;
}

std::string idle_text(const IdleResult &r) {
    if (r.error) return "sorvperf --idle: " + r.stage + ": " + tools::describe_error(r.error) + "\n";
    char text[256];
    // 50000 us of CPU over 10 s give 0.50%. Several busy threads can bring the figure above 100,
    // and an elapsed time of 0 prints 0 instead of dividing by it.
    std::snprintf(text, sizeof text,
                  "sorvperf: %u idle channels (%u pairs in this process, in-process pairs): process CPU %.3f s "
                  "over %.1f s = %.2f%% of one core (getrusage, all threads)\n",
                  r.channels, r.channels / 2, static_cast<double>(r.cpu_us) / 1e6,
                  static_cast<double>(r.elapsed_us) / 1e6,
                  r.elapsed_us ? 100.0 * static_cast<double>(r.cpu_us) / static_cast<double>(r.elapsed_us) : 0.0);
    return text;
}

std::string idle_json(const IdleResult &r) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"tool\":\"sorvperf\",\"mode\":\"idle\",\"channels\":%u,\"seconds\":%.6f,\"cpu_seconds\":%.6f,"
                  "\"cpu_percent_of_one_core\":%.3f,\"error\":%d}",
                  r.channels, static_cast<double>(r.elapsed_us) / 1e6, static_cast<double>(r.cpu_us) / 1e6,
                  r.elapsed_us ? 100.0 * static_cast<double>(r.cpu_us) / static_cast<double>(r.elapsed_us) : 0.0,
                  r.error);
    return text;
}

} // namespace perf
