// The capture tap's switches: one tap at a time, a stop without a start, a
// file that cannot be made, and the file a tap with no traffic leaves (the
// section and interface blocks a reader needs, nothing recorded). What it
// records is tested through tshark (capture_test.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mesk_standin.h"

namespace {

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
        std::fclose(f);
    }
    return bytes;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::string temp_path(const char *name) { return ::testing::TempDir() + name; }

TEST(CaptureTap, OneTapAtATimeAndStopOnlyWhenStarted) {
    MeskCaptureStats stats{};
    EXPECT_EQ(Mesk_Capture_Stop(&stats), MESK_ERR_BAD_ARG);
    EXPECT_EQ(Mesk_Capture_Start(nullptr), MESK_ERR_BAD_ARG);
    EXPECT_EQ(Mesk_Capture_Start(""), MESK_ERR_BAD_ARG);
    const std::string path = temp_path("tap_once.pcapng");
    ASSERT_EQ(Mesk_Capture_Start(path.c_str()), 0);
    EXPECT_EQ(Mesk_Capture_Start(temp_path("tap_twice.pcapng").c_str()), MESK_ERR_BAD_ARG);
    EXPECT_EQ(Mesk_Capture_Stop(nullptr), 0);
    EXPECT_EQ(Mesk_Capture_Stop(&stats), MESK_ERR_BAD_ARG);
    std::remove(path.c_str());
}

TEST(CaptureTap, AFileThatCannotBeMadeIsRefusedAndLeavesNoTap) {
    EXPECT_EQ(Mesk_Capture_Start("/nonexistent-folder/tap.pcapng"), MESK_ERR_NO_RESOURCES);
    EXPECT_EQ(Mesk_Capture_Stop(nullptr), MESK_ERR_BAD_ARG);
}

TEST(CaptureTap, WithoutTrafficTheFileHoldsTheSectionAndInterfaceOnly) {
    const std::string path = temp_path("tap_empty.pcapng");
    ASSERT_EQ(Mesk_Capture_Start(path.c_str()), 0);
    MeskCaptureStats stats{1, 1, 1};
    ASSERT_EQ(Mesk_Capture_Stop(&stats), 0);
    EXPECT_EQ(stats.recorded, 0u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.write_errors, 0u);
    const std::vector<uint8_t> b = read_file(path);
    ASSERT_GE(b.size(), 28u + 20u);
    EXPECT_EQ(le32(b, 0), 0x0A0D0D0Au);   // section header block
    EXPECT_EQ(le32(b, 8), 0x1A2B3C4Du);   // byte-order magic
    const uint32_t shb_len = le32(b, 4);
    ASSERT_EQ(le32(b, shb_len - 4), shb_len);
    EXPECT_EQ(le32(b, shb_len), 1u);      // interface description block
    EXPECT_EQ(b[shb_len + 8], 101);       // raw IP packets
    EXPECT_EQ(shb_len + le32(b, shb_len + 4), b.size());
    // A second tap after the first starts afresh.
    ASSERT_EQ(Mesk_Capture_Start(path.c_str()), 0);
    ASSERT_EQ(Mesk_Capture_Stop(&stats), 0);
    EXPECT_EQ(read_file(path).size(), b.size());
    std::remove(path.c_str());
}

} // namespace
