// Key files: what is read as a key, what is refused, and what --make-key
// writes.
#include "key_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

// Byte i of the key has the value i, so a test can check any position by its index. The final F is
// upper case to show that both cases are read.
const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F";

// A file in the test's directory, removed at the end.
struct TempFile {
    std::string path;
    // Clears what an interrupted run may have left; make_key_file refuses a path that already
    // exists.
    explicit TempFile(const std::string &name) : path(testing::TempDir() + name) { std::remove(path.c_str()); }
    ~TempFile() { std::remove(path.c_str()); }
    // The default mode is 0600 because read_key_file refuses files that group or others may read,
    // which would hide what the content tests are after.
    void write(const std::string &text, int mode = 0600) const {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
#if !defined(_WIN32)
        // Set explicitly because the mode fopen gives a new file depends on the umask, and
        // reopening an existing file keeps its old mode.
        chmod(path.c_str(), static_cast<mode_t>(mode));
#else
        (void)mode;
#endif
    }
};

TEST(KeyFile, ReadsOneLineOfHexAndRefusesTheRest) {
    TempFile f("sorv_key_test");
    uint8_t key[tools::kKeyBytes];
    std::string error;
    for (const char *end : {"", "\n", "\r\n"}) {
        f.write(kDigits + end);
        ASSERT_TRUE(tools::read_key_file(f.path, key, error)) << error;
        EXPECT_EQ(key[0], 0x00);
        EXPECT_EQ(key[10], 0x0a);
        EXPECT_EQ(key[31], 0x1f);
    }
    // In order: 63 digits, 65 digits, 64 characters with one that is not hex, a space before the
    // newline, and an empty file.
    for (const std::string &bad : {kDigits.substr(1), kDigits + "0", "x" + kDigits.substr(1), kDigits + " \n", std::string()}) {
        SCOPED_TRACE(bad);
        f.write(bad);
        EXPECT_FALSE(tools::read_key_file(f.path, key, error));
        EXPECT_NE(error.find("64 hexadecimal digits"), std::string::npos) << error;
    }
    EXPECT_FALSE(tools::read_key_file(f.path + ".none", key, error));
}

TEST(KeyFile, MakeKeyWritesANewPrivateFileOnce) {
    TempFile f("sorv_key_made");
    std::string error;
    ASSERT_TRUE(tools::make_key_file(f.path, error)) << error;
    uint8_t key[tools::kKeyBytes], again[tools::kKeyBytes];
    ASSERT_TRUE(tools::read_key_file(f.path, key, error)) << error;
    EXPECT_FALSE(tools::make_key_file(f.path, error)); // never replaces one
    ASSERT_TRUE(tools::read_key_file(f.path, again, error));
    // Reading the same key again shows that the refused call left the file's content alone. The
    // strings compare bytes, zeros included, where the bare arrays would compare as addresses.
    EXPECT_EQ(std::string(key, key + sizeof key), std::string(again, again + sizeof again));
}

TEST(KeyFile, OnlyItsOwnerMayReadIt) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows files have no POSIX mode bits (under Wine every file reads as 0644), "
                    "so the key file's mode is neither set nor checked there";
#else
    TempFile made("sorv_key_mode");
    std::string error;
    ASSERT_TRUE(tools::make_key_file(made.path, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(made.path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TempFile f("sorv_key_open");
    uint8_t key[tools::kKeyBytes];
    // Read access for group and others together, then for each alone; any one must be enough to
    // refuse the key.
    for (int mode : {0644, 0640, 0604}) {
        SCOPED_TRACE(mode);
        f.write(kDigits, mode);
        EXPECT_FALSE(tools::read_key_file(f.path, key, error));
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    }
    // Comes last because a file without owner write permission can't normally be reopened for
    // writing.
    f.write(kDigits, 0400);
    EXPECT_TRUE(tools::read_key_file(f.path, key, error)) << error;
#endif
}

TEST(KeyFile, TheEnvironmentStandsInForAFile) {
    uint8_t key[tools::kKeyBytes];
    std::string error;
#if defined(_WIN32)
    _putenv_s("SORV_UDP_KEY", kDigits.c_str());
#else
    // The final 1 replaces a value already in the environment.
    setenv("SORV_UDP_KEY", kDigits.c_str(), 1);
#endif
    ASSERT_TRUE(tools::read_key_file("-env", key, error)) << error;
    EXPECT_EQ(key[31], 0x1f);
}

} // namespace
