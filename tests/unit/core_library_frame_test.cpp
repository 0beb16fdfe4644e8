/*
 * Tests the library-level calls of the API: slot count, packet size, initialisation, version, log
 * settings, the API entry counter and a debug switch read from a file. The tests act on
 * process-wide globals, which the base fixture puts back to their load values around each test.
 * Most of them make a call and then read the globals directly, because a refused call must leave
 * the old value in force as well as return a code. Later states such as de-initialising are
 * reached by writing g_init_state by hand.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/globals.h"
#include "core_fresh_library.h"
#include "fake_session.h"
#include "sorv.h"

namespace {

class LibraryFrame : public test::FreshLibrary {
protected:
    // Stands for a finished de-initialisation: no table, state 0.
    static void deinit() {
        sorv::table_free();
        sorv::g_init_state = sorv::kInitNone;
    }
};

// Zero serves as a query: it returns the count in force and changes nothing. The steps build on
// each other, from the default 128 to 16, which then survives -5 and becomes the size of the
// table.
TEST_F(LibraryFrame, SlotCountSetterReadsSetsAndFeedsInitialize) {
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(0), 128);
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(16), 16);
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(-5), 16);  // refused
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(0), 16);
    EXPECT_EQ(Sorv_Initialize(), 16);
    EXPECT_EQ(sorv::g_table_slots, 16);
}

// Counts above the documented maximum are refused with the count in force,
// so a mistaken one never reaches Sorv_Initialize.
TEST_F(LibraryFrame, SlotCountAboveTheMaximumIsRefused) {
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(16), 16);
    // The first value is one past the limit, the last the largest an int32_t can hold. The limit
    // itself is accepted below, so the bound is inclusive.
    for (int32_t count : {SORV_MAX_CHANNEL_NUMBER + 1, 100000000, INT32_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(Sorv_Set_Max_Channel_Number(count), 16);
    }
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(SORV_MAX_CHANNEL_NUMBER), SORV_MAX_CHANNEL_NUMBER);
    EXPECT_EQ(Sorv_Initialize(), SORV_MAX_CHANNEL_NUMBER);
    EXPECT_EQ(sorv::g_table_slots, SORV_MAX_CHANNEL_NUMBER);
}

// The table keeps its size while initialised, so id checks and slot searches
// never pass the allocated end.
TEST_F(LibraryFrame, SlotCountCannotChangeWhileInitialised) {
    init_with(4);
    // Only the state is overwritten here; the four-slot table stays allocated. Both a larger and a
    // smaller count must therefore return 4 in either state.
    for (int32_t state : {sorv::kInitDone, sorv::kInitDeinitializing}) {
        SCOPED_TRACE(state);
        sorv::g_init_state = state;
        EXPECT_EQ(Sorv_Set_Max_Channel_Number(64), 4);
        EXPECT_EQ(Sorv_Set_Max_Channel_Number(1), 4);
        EXPECT_EQ(sorv::g_max_channels, 4);
    }
    deinit();
    EXPECT_EQ(Sorv_Set_Max_Channel_Number(64), 64);
    EXPECT_EQ(Sorv_Initialize(), 64);
}

// The cases run in order and share one global, so in_force carries over: 1280 stays through the
// four refusals after it until 990 replaces it. The accepted range is 100 to 1280, both ends
// included.
TEST_F(LibraryFrame, PacketSizeSetterBounds) {
    struct Case {
        int32_t size;
        int32_t result;
        int32_t in_force;
    } const cases[] = {
        {100, 0, 100},       {1280, 0, 1280},  {99, SORV_ERR_INVALID_ARG, 1280},
        {1281, SORV_ERR_INVALID_ARG, 1280}, {0, SORV_ERR_INVALID_ARG, 1280}, {-1, SORV_ERR_INVALID_ARG, 1280},
        {990, 0, 990},       {INT32_MIN, SORV_ERR_INVALID_ARG, 990},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Sorv_Set_MaxPacketDataSize(c.size), c.result);
        EXPECT_EQ(sorv::g_max_packet_data, c.in_force);
    }
    // Allowed while initialised too; it applies to channels created later.
    init_with(2);
    EXPECT_EQ(Sorv_Set_MaxPacketDataSize(500), 0);
    EXPECT_EQ(sorv::g_max_packet_data, 500);
}

TEST_F(LibraryFrame, InitializeTwiceIsRefusedUntilDeinitialised) {
    EXPECT_EQ(Sorv_Initialize(), 128);
    // Kept to show that a refused second call neither replaces nor frees the table, which would
    // leave pointers to its records dangling.
    sorv::ChannelRecord *table = sorv::g_channels.load();
    EXPECT_EQ(Sorv_Initialize(), SORV_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(sorv::g_channels.load(), table);  // nothing changed
    // A de-initialisation still in progress blocks Sorv_Initialize too; only state kInitNone lets
    // it build a table again.
    sorv::g_init_state = sorv::kInitDeinitializing;
    EXPECT_EQ(Sorv_Initialize(), SORV_ERR_ALREADY_INITIALIZED);
    deinit();
    EXPECT_EQ(Sorv_Initialize(), 128);
    EXPECT_EQ(sorv::g_init_state, sorv::kInitDone);
}

TEST_F(LibraryFrame, InitializeWithoutMemoryStaysUninitialised) {
    Sorv_Set_Max_Channel_Number(8);
    // With 0, the very next allocation fails. The failure is used up by the first Sorv_Initialize,
    // so the call at the end succeeds, and with the 8 slots set before: a failed attempt keeps the
    // setting.
    fake::fail_allocation_after(0);
    EXPECT_EQ(Sorv_Initialize(), SORV_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(sorv::g_init_state, sorv::kInitNone);
    EXPECT_EQ(sorv::g_channels.load(), nullptr);
    EXPECT_EQ(sorv::g_table_slots, 0);
    EXPECT_EQ(sorv::channel_at(0), nullptr);
    EXPECT_EQ(Sorv_Initialize(), 8);
}

TEST_F(LibraryFrame, VersionQueriesWorkAtAnyTime) {
    // The uninitialised pass has to come first, since the second pass initialises the library and
    // nothing in the loop undoes that.
    for (bool initialised : {false, true}) {
        SCOPED_TRACE(initialised);
        if (initialised) {
            ASSERT_EQ(Sorv_Initialize(), 128);
        }
        EXPECT_EQ(Sorv_GetSorvApiVer(), 0x3030004);
        EXPECT_STREQ(Sorv_GetSorvApiVersionString(), "3.3.0.4-0-g18351dc_openssl_Windows");
    }
}

TEST_F(LibraryFrame, LogSettingsPassThroughToTheLogger) {
    EXPECT_EQ(Sorv_Set_Log_Path("logs/sorv", 9), 0);
    EXPECT_EQ(fake::last_log_path(), "logs/sorv");
    EXPECT_EQ(fake::last_log_module(), 3);

    // The fake logger returns the first number and the API must return the second. Of these values
    // only -46 is translated; the neighbouring -45 and the others come through unchanged.
    struct Case {
        int32_t logger, result;
    } const cases[] = {{0, 0}, {7, 7}, {-46, SORV_ERR_INVALID_ARG}, {-45, -45}, {-10014, -10014}};
    const SorvLogAttr attr{{0xF1F2F3F4u, 2, 3, 4, 5, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logger);
        fake::set_log_attr_result(c.logger);
        EXPECT_EQ(Sorv_Set_Log_Attr(attr), c.result);
        EXPECT_EQ(fake::last_log_module(), 3);
    }
}

TEST_F(LibraryFrame, ApiEntryAdmitsOnlyWhileInitialised) {
    {
        // The scopes matter: an entry gives up its count in its destructor, so the total can be
        // checked after the closing brace. A refused entry must leave the counter at 0 even while
        // it exists.
        sorv::ApiEntry e;
        EXPECT_FALSE(e.admitted);
        EXPECT_EQ(sorv::g_api_entries.load(), 0);
    }
    init_with(2);
    {
        // Entries nest, as when one API call runs inside another, and each admitted one counts: 2
        // inside the block, 0 after it.
        sorv::ApiEntry outer;
        sorv::ApiEntry inner;
        EXPECT_TRUE(outer.admitted);
        EXPECT_TRUE(inner.admitted);
        EXPECT_EQ(sorv::g_api_entries.load(), 2);
    }
    EXPECT_EQ(sorv::g_api_entries.load(), 0);
    sorv::g_init_state = sorv::kInitDeinitializing;
    {
        sorv::ApiEntry e;
        EXPECT_FALSE(e.admitted);
        EXPECT_EQ(sorv::g_api_entries.load(), 0);
    }
}

// Runs in a temporary working directory of its own.
class DebugSwitch : public LibraryFrame {
protected:
    void SetUp() override {
        LibraryFrame::SetUp();
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        ASSERT_FALSE(ec);
        // A fresh directory of a random name (what mkdtemp makes, portably).
        const std::string stem = "sorv-notimeout-" + std::to_string(std::random_device{}());
        // create_directory returns false when the name already exists, so the loop tries the next
        // suffix and gives up after 100 attempts.
        for (unsigned n = 0;; ++n) {
            ASSERT_LT(n, 100u) << ec.message();
            dir = base / (stem + "-" + std::to_string(n));
            if (std::filesystem::create_directory(dir, ec)) break;
        }
        // Saved before the directory changes, because TearDown needs it to leave the temporary
        // directory.
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir, ec);
        ASSERT_FALSE(ec);
    }
    void TearDown() override {
        // The order matters: filesystem::remove deletes a directory only when it is empty, and
        // some platforms refuse to delete the current one. The file may already be gone, so this
        // result is ignored.
        std::remove("notimeout");
        std::error_code ec;
        std::filesystem::current_path(old_cwd, ec);
        EXPECT_FALSE(ec);
        std::filesystem::remove(dir, ec);
        LibraryFrame::TearDown();
    }
    static std::string initialize_output() {
        testing::internal::CaptureStdout();
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_GT(Sorv_Initialize(), 0);
        return testing::internal::GetCapturedStdout();
    }
    std::filesystem::path dir, old_cwd;
};

TEST_F(DebugSwitch, AbsentFileChangesNothing) {
    EXPECT_EQ(initialize_output(), "");
    EXPECT_EQ(sorv::g_no_timeout, 0);
}

TEST_F(DebugSwitch, FileTurnsItOnOnceAndForever) {
    FILE *f = std::fopen("notimeout", "wb");  // empty: content is never read
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(initialize_output(), "Sorv_DebugMode ON\n");
    EXPECT_EQ(sorv::g_no_timeout, 1);

    // With the file gone, the second initialisation prints nothing but does not clear the flag
    // either. Only the fixture's reset of the globals turns it off for the next test.
    ASSERT_EQ(std::remove("notimeout"), 0);
    deinit();
    EXPECT_EQ(initialize_output(), "");
    EXPECT_EQ(sorv::g_no_timeout, 1);
}

}  // namespace
