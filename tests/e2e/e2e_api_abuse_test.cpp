// Every export of the shipped library called as a careless or hostile
// application would: ids out of range, free and released slots, negative
// and zero sizes, missing buffers, calls before, during and after
// de-initialisation, from several threads at once, and closes racing each
// other. Each call returns its documented code without delay (or within its
// own bound), nothing crashes, and a channel that bad calls were aimed at
// still carries its bytes afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e_peers.h"
#include "e2e_waiting.h"

namespace {

using e2e::PeerTest;

// An export that takes a ChannelId, with arguments that are good but for
// the id. Sorv_Write_UrgentData returns nothing; it stands for 0.
struct ChannelCall {
    const char *name;
    std::function<int32_t(int32_t id)> run;
};

const std::vector<ChannelCall> &channel_calls() {
    static const std::vector<ChannelCall> calls = {
        {"Sorv_Read", [](int32_t id) { uint8_t b[16]; return Sorv_Read(id, b, sizeof b, 0); }},
        {"Sorv_Write", [](int32_t id) { const uint8_t b[4] = {1, 2, 3, 4}; return Sorv_Write(id, b, 4); }},
        {"Sorv_Flush", Sorv_Flush},
        {"Sorv_Status_Check", [](int32_t id) { SorvStatus s{}; return Sorv_Status_Check(id, &s); }},
        {"Sorv_Private_Status_Check",
         [](int32_t id) { SorvPrivateStatus s{}; return Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE, id, &s); }},
        {"Sorv_Set_Max_SendBuffer_Size", [](int32_t id) { return Sorv_Set_Max_SendBuffer_Size(id, 4096); }},
        {"Sorv_Set_Max_Pending_ACK_Number", [](int32_t id) { return Sorv_Set_Max_Pending_ACK_Number(id, 2); }},
        {"Sorv_Write_UrgentData",
         [](int32_t id) {
             const uint8_t b[4] = {9, 8, 7, 6};
             Sorv_Write_UrgentData(SORV_PRIVATE_ACCESS_VALUE, id, b, 4);
             return 0;
         }},
        {"Sorv_Destroy", Sorv_Destroy},
        {"Sorv_Abort", Sorv_Abort},
    };
    return calls;
}

std::string code_text(int32_t rc) { return std::to_string(rc) + " " + sorv_error_name(rc); }

void expect_one_of(int32_t rc, const std::vector<int32_t> &allowed, const char *what) {
    for (int32_t a : allowed)
        if (rc == a) return;
    ADD_FAILURE() << what << " returned " << code_text(rc);
}

// Runs call on its own thread and fails the test, rather than hang it, when
// the call does not return within the hang guard.
int32_t bounded(const std::function<int32_t()> &call) {
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(e2e::kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the call hangs";
        std::abort();  // the thread cannot be left running into the next test
    }
    return f.get();
}

// What every call says while the library has no table: SORV_ERR_NOT_INITIALIZED
// for the channel functions, Sorv_Create and Sorv_DeInitialize; the settings,
// version and log functions work.
void expect_uninitialised_answers() {
    for (const ChannelCall &c : channel_calls()) {
        for (int32_t id : {0, 1, -1, INT32_MAX}) {
            SCOPED_TRACE(std::string(c.name) + " id " + std::to_string(id));
            const int32_t rc = bounded([&] { return c.run(id); });
            EXPECT_EQ(rc, c.name == std::string("Sorv_Write_UrgentData") ? 0 : SORV_ERR_NOT_INITIALIZED)
                << code_text(rc);
        }
    }
    EXPECT_EQ(bounded([] { return Sorv_Create(0, 0, 1); }), SORV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(Sorv_DeInitialize(), SORV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(Sorv_Create_Exit(0, 1), SORV_ERR_INVALID_ID);
    EXPECT_EQ(Sorv_Create_Exit(-1, 1), SORV_ERR_INVALID_ARG);
    EXPECT_GT(Sorv_Set_Max_Channel_Number(0), 0);
    EXPECT_EQ(Sorv_Set_MaxPacketDataSize(99), SORV_ERR_INVALID_ARG);
    EXPECT_EQ(Sorv_GetSorvApiVer(), 0x3030004);
    EXPECT_NE(Sorv_GetSorvApiVersionString(), nullptr);
    EXPECT_EQ(Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE ^ 1u, 0, nullptr), 0);
}

TEST(ApiAbuse, EveryCallBeforeInitialisation) { expect_uninitialised_answers(); }

TEST_F(PeerTest, ApiAbuseEveryCallAfterDeInitialisation) {
    open(1);
    ASSERT_EQ(Sorv_DeInitialize(), 0);
    expect_uninitialised_answers();
}

// Ids that name no channel: out of range either way, a slot never used, a
// slot released by an abort and one released by a destroy.
TEST_F(PeerTest, ApiAbuseIdsThatNameNoChannel) {
    const e2e::Channels live = open(1);
    const e2e::Channels aborted = open(2);
    const e2e::Channels destroyed = open(3);
    ASSERT_EQ(Sorv_Abort(aborted.a), 0);
    ASSERT_EQ(Sorv_Destroy(destroyed.a), 0);
    const int32_t slots = Sorv_Set_Max_Channel_Number(0);
    for (const ChannelCall &c : channel_calls()) {
        for (int32_t id : {-1, INT32_MIN, slots, slots + 1, INT32_MAX, slots - 1, aborted.a, destroyed.a}) {
            SCOPED_TRACE(std::string(c.name) + " id " + std::to_string(id));
            const int32_t rc = bounded([&] { return c.run(id); });
            EXPECT_EQ(rc, c.name == std::string("Sorv_Write_UrgentData") ? 0 : SORV_ERR_INVALID_ID) << code_text(rc);
        }
    }
    // The live channel never noticed.
    const e2e::StreamResult wrote = e2e::write_stream(live.a, 1, 3000);
    e2e::expect_delivered(wrote, e2e::read_stream(live.b, 3000), 3000);
}

// Bad arguments on an open channel with bytes waiting: each is refused with
// its code before anything is taken, and the bytes all arrive afterwards.
TEST_F(PeerTest, ApiAbuseBadArgumentsOnAnOpenChannel) {
    const e2e::Channels ch = open(1);
    const e2e::StreamResult wrote = e2e::write_stream(ch.a, 4, 3000);
    ASSERT_EQ(wrote.error, 0);
    uint8_t buf[64] = {};
    const int32_t a = ch.a, b = ch.b, sa = sid_a;
    const SorvLogAttr refused_attr = {{8, 0, 0, 0, 0, 0}};
    const int32_t slots = Sorv_Set_Max_Channel_Number(0);
    struct Row {
        const char *name;
        std::function<int32_t()> call;
        int32_t expected;
    };
    const Row rows[] = {
        {"read, no buffer", [&] { return Sorv_Read(b, nullptr, 10, 1000); }, SORV_ERR_INVALID_ARG},
        {"read, negative size", [&] { return Sorv_Read(b, buf, -1, 0); }, SORV_ERR_INVALID_ARG},
        {"read, most negative size", [&] { return Sorv_Read(b, buf, INT32_MIN, 0); }, SORV_ERR_INVALID_ARG},
        {"read, negative timeout", [&] { return Sorv_Read(b, buf, 10, -1); }, SORV_ERR_INVALID_ARG},
        {"read, size 0", [&] { return Sorv_Read(b, buf, 0, 0); }, SORV_ERR_TIMEOUT},
        {"read, size 0 and no buffer", [&] { return Sorv_Read(b, nullptr, 0, 0); }, SORV_ERR_TIMEOUT},
        {"write, no buffer", [&] { return Sorv_Write(a, nullptr, 10); }, SORV_ERR_INVALID_ARG},
        {"write, negative length", [&] { return Sorv_Write(a, buf, -1); }, SORV_ERR_INVALID_ARG},
        {"write, length 0 and no buffer", [&] { return Sorv_Write(a, nullptr, 0); }, 0},
        {"status, no record", [&] { return Sorv_Status_Check(a, nullptr); }, SORV_ERR_INVALID_ARG},
        {"private status, no record",
         [&] { return Sorv_Private_Status_Check(SORV_PRIVATE_ACCESS_VALUE, a, nullptr); }, SORV_ERR_INVALID_ARG},
        {"private status, wrong code", [&] { return Sorv_Private_Status_Check(0, a, nullptr); }, 0},
        {"create, negative session", [] { return Sorv_Create(-1, 100, 5); }, SORV_ERR_BAD_SESSION_ID},
        {"create, most negative session", [] { return Sorv_Create(INT32_MIN, 100, 5); }, SORV_ERR_BAD_SESSION_ID},
        {"create, session channel 32", [&] { return Sorv_Create(sa, 0, 32); }, SORV_ERR_INVALID_ARG},
        {"create, session channel 255", [&] { return Sorv_Create(sa, 0, 255); }, SORV_ERR_INVALID_ARG},
        {"create, pair taken", [&] { return Sorv_Create(sa, 100, 1); }, SORV_ERR_CHANNEL_EXISTS},
        {"create, no such session", [] { return Sorv_Create(0x7654321, 100, 5); }, MESK_ERR_UNKNOWN_SESSION},
        {"exit, negative session", [] { return Sorv_Create_Exit(-1, 1); }, SORV_ERR_INVALID_ARG},
        {"exit, session channel 32", [&] { return Sorv_Create_Exit(sa, 32); }, SORV_ERR_INVALID_ARG},
        {"exit, no creation on the pair", [&] { return Sorv_Create_Exit(sa, 9); }, SORV_ERR_INVALID_ID},
        {"initialize twice", [] { return Sorv_Initialize(); }, SORV_ERR_ALREADY_INITIALIZED},
        {"slot count below 0", [] { return Sorv_Set_Max_Channel_Number(-1); }, slots},
        {"slot count above the maximum", [] { return Sorv_Set_Max_Channel_Number(SORV_MAX_CHANNEL_NUMBER + 1); },
         slots},
        {"slot count while initialised", [] { return Sorv_Set_Max_Channel_Number(64); }, slots},
        {"payload size 0", [] { return Sorv_Set_MaxPacketDataSize(0); }, SORV_ERR_INVALID_ARG},
        {"payload size 1281", [] { return Sorv_Set_MaxPacketDataSize(1281); }, SORV_ERR_INVALID_ARG},
        {"payload size below 0", [] { return Sorv_Set_MaxPacketDataSize(INT32_MIN); }, SORV_ERR_INVALID_ARG},
        {"log path, none", [] { return Sorv_Set_Log_Path(nullptr, 0); }, MESK_ERR_BAD_ARG},
        {"log attributes refused", [&] { return Sorv_Set_Log_Attr(refused_attr); }, SORV_ERR_INVALID_ARG},
        {"urgent, no buffer", [&] { Sorv_Write_UrgentData(SORV_PRIVATE_ACCESS_VALUE, a, nullptr, 10); return 0; }, 0},
        {"urgent, negative length", [&] { Sorv_Write_UrgentData(SORV_PRIVATE_ACCESS_VALUE, a, buf, -1); return 0; }, 0},
        {"urgent, beyond the write buffer",
         [&] { Sorv_Write_UrgentData(SORV_PRIVATE_ACCESS_VALUE, a, buf, INT32_MAX); return 0; }, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const int32_t rc = bounded(r.call);
        EXPECT_EQ(rc, r.expected) << code_text(rc);
    }
    e2e::expect_delivered(wrote, e2e::read_stream(ch.b, 3000), 3000);
    const e2e::StreamResult back = e2e::write_stream(ch.b, 5, 3000);
    e2e::expect_delivered(back, e2e::read_stream(ch.a, 3000), 3000);
}

// The codes a channel call may give while its channel is being closed under
// it or the library de-initialised (or, for a write, the limit the calls
// set): the ends of a channel, never a crash.
const std::vector<int32_t> kEndingCodes = {
    SORV_ERR_NOT_INITIALIZED, SORV_ERR_INVALID_ID, SORV_ERR_NOT_CONNECTED, SORV_ERR_LOCAL_ABORTED,
    SORV_ERR_REMOTE_ABORTED,  SORV_ERR_TIMEOUT,    SORV_ERR_REMOTE_CLOSED, SORV_ERR_SEND_BUFFER_FULL};

// Several threads call every channel function on live and bad ids while
// another de-initialises, and a read waits: each call gives a result or an
// ending code, and once de-initialisation has returned, every call says so.
TEST_F(PeerTest, ApiAbuseCallsFromSeveralThreadsDuringDeInitialisation) {
    std::vector<int32_t> ids = {-1, INT32_MAX};
    for (uint8_t sc : {1, 2, 3}) {
        const e2e::Channels ch = open(sc);
        ids.push_back(ch.a);
        ids.push_back(ch.b);
        ASSERT_EQ(e2e::write_stream(ch.a, sc, 2000).error, 0);
    }
    auto waiting_read = e2e::start_waiting_read(open(4).b);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::future<void>> callers;
    for (int t = 0; t < 4; ++t) {
        callers.push_back(std::async(std::launch::async, [&, t] {
            for (size_t round = 0; !stop.load(); ++round) {
                const ChannelCall &c = channel_calls()[(round + size_t(t)) % channel_calls().size()];
                const int32_t rc = c.run(ids[(round * 7 + size_t(t)) % ids.size()]);
                if (rc < 0) expect_one_of(rc, kEndingCodes, c.name);
                calls.fetch_add(1);
            }
        }));
    }
    // The callers are under way, some channels already closed by them.
    const auto deadline = std::chrono::steady_clock::now() + e2e::kHangGuard;
    while (calls.load() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(bounded([] { return Sorv_DeInitialize(); }), 0);
    stop = true;
    for (auto &f : callers) ASSERT_EQ(f.wait_for(e2e::kHangGuard), std::future_status::ready);
    ASSERT_EQ(waiting_read.wait_for(e2e::kHangGuard), std::future_status::ready);
    expect_one_of(waiting_read.get(), {SORV_ERR_LOCAL_ABORTED, SORV_ERR_REMOTE_ABORTED, SORV_ERR_NOT_INITIALIZED},
                  "a read waiting when de-initialisation began");
    for (const ChannelCall &c : channel_calls()) {
        if (c.name == std::string("Sorv_Write_UrgentData")) continue;
        for (int32_t id : ids) EXPECT_EQ(c.run(id), SORV_ERR_NOT_INITIALIZED) << c.name << " id " << id;
    }
}

// Initialisation and de-initialisation from several threads at once: one
// of each does the work, the others are told why not.
TEST_F(PeerTest, ApiAbuseInitialiseAndDeInitialiseFromSeveralThreads) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<int32_t>> deinits;
        for (int t = 0; t < 4; ++t) deinits.push_back(std::async(std::launch::async, Sorv_DeInitialize));
        int done = 0;
        for (auto &f : deinits) {
            const int32_t rc = f.get();
            done += rc == 0;
            if (rc != 0) expect_one_of(rc, {SORV_ERR_DEINITIALIZING, SORV_ERR_NOT_INITIALIZED}, "Sorv_DeInitialize");
        }
        EXPECT_EQ(done, 1);
        std::vector<std::future<int32_t>> inits;
        for (int t = 0; t < 4; ++t) inits.push_back(std::async(std::launch::async, Sorv_Initialize));
        int initialised = 0;
        for (auto &f : inits) {
            const int32_t rc = f.get();
            initialised += rc > 0;
            if (rc <= 0) expect_one_of(rc, {SORV_ERR_ALREADY_INITIALIZED}, "Sorv_Initialize");
        }
        EXPECT_EQ(initialised, 1);
    }
    const e2e::Channels ch = open(1);
    const e2e::StreamResult wrote = e2e::write_stream(ch.a, 6, 2000);
    e2e::expect_delivered(wrote, e2e::read_stream(ch.b, 2000), 2000);
}

// Destroy, abort and de-initialisation of the same channels at once, with
// bytes in flight: every call returns within its bound with one of its
// codes, and the library initialises afresh and works afterwards.
TEST_F(PeerTest, ApiAbuseDestroyRacingAbortRacingDeInitialisation) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const e2e::Channels one = open(1);
        const e2e::Channels two = open(2);
        ASSERT_EQ(e2e::write_stream(one.a, 7, 20000).error, 0);
        ASSERT_EQ(e2e::write_stream(two.b, 8, 20000).error, 0);
        std::atomic<bool> go{false};
        auto at_go = [&go](std::function<int32_t()> f) {
            return std::async(std::launch::async, [&go, f] {
                while (!go.load()) std::this_thread::yield();
                return f();
            });
        };
        auto destroy_one = at_go([&] { return Sorv_Destroy(one.a); });
        auto abort_one = at_go([&] { return Sorv_Abort(one.a); });
        auto destroy_two = at_go([&] { return Sorv_Destroy(two.b); });
        auto abort_peer = at_go([&] { return Sorv_Abort(two.a); });
        auto deinit = at_go([] { return Sorv_DeInitialize(); });
        go = true;
        for (auto *f : {&destroy_one, &destroy_two}) {
            ASSERT_EQ(f->wait_for(e2e::kHangGuard), std::future_status::ready);
            expect_one_of(f->get(),
                          {0, SORV_ERR_REMOTE_ABORTED, SORV_ERR_LOCAL_ABORTED, SORV_ERR_NOT_CONNECTED,
                           SORV_ERR_INVALID_ID, SORV_ERR_NOT_INITIALIZED},
                          "Sorv_Destroy");
        }
        for (auto *f : {&abort_one, &abort_peer}) {
            ASSERT_EQ(f->wait_for(e2e::kHangGuard), std::future_status::ready);
            expect_one_of(f->get(),
                          {0, SORV_ERR_LOCAL_ABORTED, SORV_ERR_NOT_CONNECTED, SORV_ERR_INVALID_ID,
                           SORV_ERR_NOT_INITIALIZED},
                          "Sorv_Abort");
        }
        ASSERT_EQ(deinit.wait_for(e2e::kHangGuard), std::future_status::ready);
        EXPECT_EQ(deinit.get(), 0);
        ASSERT_GT(Sorv_Initialize(), 0);
    }
    const e2e::Channels ch = open(1);
    const e2e::StreamResult wrote = e2e::write_stream(ch.b, 9, 2000);
    e2e::expect_delivered(wrote, e2e::read_stream(ch.a, 2000), 2000);
}

}  // namespace
