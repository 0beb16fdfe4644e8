// Scripted fake of the session library for unit tests.
//
// Links in place of libmesk: every Mesk_ and orbo_ function is defined here.
// Tests see every datagram the library writes, byte for byte, decide what
// writes and status checks return, deliver datagrams to the registered
// receive callback on the test's own thread, make allocations fail, and move
// the monotonic clock by hand. fake::reset() returns everything to defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mesk_session.h"

namespace fake {

struct Datagram {
    int32_t sid;
    uint8_t channel;
    std::vector<uint8_t> bytes;
};

void reset();

// Datagrams written so far (and optionally forgotten).
std::vector<Datagram> sent();
std::vector<Datagram> take_sent();
size_t sent_count();

// What Mesk_Session_Write returns. By default the size written. Queued
// results are used one per write before the default applies again; a
// non-positive result still records nothing as sent.
void set_write_result_default(int32_t result);  // 0 = "the size written"
// When off, successful writes are counted but not kept (benchmarks).
void set_capture(bool on);
void push_write_results(std::vector<int32_t> results);

void set_session_status(int32_t status);  // Mesk_Check_Session_Status, default 0
void set_check_ex_result(int32_t result); // Mesk_Session_Check_Ex, default 0
void set_remote_version(uint8_t version); // default 6

// Calls made to channel and registration functions, e.g. "OFF 7 3", "ON 7 3",
// "RCV 7 3 set", "RCV 7 3 clear", "IDLE 7 3 set".
std::vector<std::string> calls();

// Delivers a datagram (or a null one) to the receive callback registered for
// (sid, channel), on the calling thread. Returns false when none is registered.
bool deliver(int32_t sid, uint8_t channel, const std::vector<uint8_t> &bytes, int32_t status = 0);
bool deliver_null(int32_t sid, uint8_t channel, int32_t status);
bool idle(int32_t sid, uint8_t channel);
bool has_receive_callback(int32_t sid, uint8_t channel);

// Heap: the n-th allocation from now fails (0 = the next one); -1 disables.
void fail_allocation_after(int n);
long live_allocations();

// Tasks: the next CreateTask fails with a negative status.
void fail_next_task();

// Monotonic clock: real steady clock until set by hand.
void set_mono_us(uint64_t us);
void advance_mono_us(uint64_t us);
// While held, reset() leaves the monotonic clock as it is (a ManualClock
// outlives the fixture's resets).
void hold_mono(bool held);

// Logger: the result ORBO_LOG_SetAttr returns; last path and module seen.
void set_log_attr_result(int32_t result);
std::string last_log_path();
int32_t last_log_module();

}  // namespace fake
