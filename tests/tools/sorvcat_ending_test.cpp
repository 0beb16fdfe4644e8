// sorvcat's ending: the messages of its control channel, and whole runs of
// both sides in one process over an in-process pair, with every mix of
// inputs (either one empty, both, neither, one side not reading its input),
// repeated so that the order in which the inputs end varies. Each run must
// end with status 0 on both sides and deliver every byte, checked by hash.
#include "catsession.h"
#include "control_channel.h"
#include "stream_hash.h"

#include <mesk_standin.h>
#include <sorv.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace {

using cat::ControlBytes;
using cat::ControlKind;
using cat::ControlMessage;

TEST(ControlMessage, RoundTripsEveryKindAndCount) {
    const ControlMessage cases[] = {
        {ControlKind::Done, 0},
        {ControlKind::Done, 0xF1F2F3F4F5F6F7F8ull},
        {ControlKind::Done, ~0ull},
        {ControlKind::Bye, 0},
    };
    for (const ControlMessage &m : cases) {
        SCOPED_TRACE(m.count);
        const auto back = cat::control_decode(cat::control_encode(m));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->count, m.count);
    }
    // The layout: tag, version, kind, count little-endian.
    const ControlBytes b = cat::control_encode({ControlKind::Done, 0x0102030405060708ull});
    EXPECT_EQ(b, (ControlBytes{'S', 'C', 1, 1, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(ControlMessage, RefusesWhatIsNoMessage) {
    const ControlBytes good = cat::control_encode({ControlKind::Done, 5});
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {
        {"tag", 0, 'X'}, {"tag", 1, 'X'}, {"version", 2, 2}, {"kind 0", 3, 0}, {"kind 3", 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlBytes b = good;
        b[c.at] = c.value;
        EXPECT_FALSE(cat::control_decode(b));
    }
    EXPECT_FALSE(cat::control_decode(cat::control_encode({ControlKind::Bye, 1}))) << "BYE has no count";
}

TEST(ControlMessage, GoesOnTheNextSessionChannel) {
    EXPECT_EQ(cat::control_session_channel(0), 1);
    EXPECT_EQ(cat::control_session_channel(30), 31);
    EXPECT_EQ(cat::control_session_channel(31), 0);
}

constexpr auto kRunGuard = std::chrono::seconds(100);

// A temporary file holding bytes, or taking what a run writes. Named by
// process and count rather than by std::tmpfile, whose names on Windows
// count up per process: two test processes at once then shared a file.
struct TempFile {
    std::string path;
    FILE *f = nullptr;
    TempFile() {
        static std::atomic<unsigned> made{0};
        const std::string name = "sorvcat-ending-" + std::to_string(getpid()) + "-" + std::to_string(made++);
        path = (std::filesystem::temp_directory_path() / name).string();
        f = std::fopen(path.c_str(), "w+b");
        if (!f) {
            std::perror(path.c_str());
            std::abort();
        }
    }
    ~TempFile() {
        std::fclose(f);
        std::remove(path.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fileno(f); }
};

std::vector<uint8_t> stream(uint64_t seed, size_t n) {
    std::vector<uint8_t> v(n);
    tools::pattern_fill(seed, 0, v);
    return v;
}

void put(const TempFile &t, const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(write(t.fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(lseek(t.fd(), 0, SEEK_SET), 0);
}

uint64_t hash_of(std::span<const uint8_t> bytes) {
    tools::StreamHash h;
    if (!bytes.empty()) tools::hash_update(h, bytes);  // an empty vector's data() may be null
    return tools::hash_value(h);
}

// What a run wrote to its output file.
std::vector<uint8_t> contents(const TempFile &t) {
    std::vector<uint8_t> out(size_t(lseek(t.fd(), 0, SEEK_END)));
    EXPECT_EQ(lseek(t.fd(), 0, SEEK_SET), 0);
    EXPECT_EQ(read(t.fd(), out.data(), out.size()), ssize_t(out.size()));
    return out;
}

struct EndingCase {
    const char *name;
    size_t listener_bytes;  // what the listening side's input holds
    size_t connector_bytes;
    bool listener_reads;    // false: -d
    bool lossy;
    int rounds;
};

const EndingCase kEndings[] = {
    {"ToTheListener", 0, 256 << 10, true, false, 10},
    {"ToTheListenerWithoutItsInput", 0, 256 << 10, false, false, 6},
    {"ToTheConnector", 256 << 10, 0, true, false, 10},
    {"BothWays", 256 << 10, 256 << 10, true, false, 10},
    {"NeitherWay", 0, 0, true, false, 6},
    {"BothWaysLossy", 128 << 10, 128 << 10, true, true, 6},
    {"ToTheListenerLossy", 0, 128 << 10, true, true, 6},
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name << ", " << c.rounds << " rounds";
}

class Ending : public ::testing::TestWithParam<EndingCase> {
protected:
    void SetUp() override { ASSERT_GT(Sorv_Initialize(), 0); }
    void TearDown() override { Sorv_DeInitialize(); }

    cat::Config side(bool listen, const TempFile &in, const TempFile &out, uint64_t seed) {
        const EndingCase &c = GetParam();
        cat::Config config;
        config.listen = listen;
        config.session_channel = 5;
        config.read_stdin = listen ? c.listener_reads : true;
        config.input_fd = in.fd();
        config.output_fd = out.fd();
        if (c.lossy) {
            config.impairment.loss_ppm = 30000;
            config.impairment.reorder_ppm = 20000;
            config.impairment.seed = seed;
        }
        return config;
    }

    // One run of both sides over a fresh pair; expects both to complete.
    void run_once(uint64_t seed) {
        const EndingCase &c = GetParam();
        const auto l_data = stream(seed, c.listener_reads ? c.listener_bytes : 0);
        const auto c_data = stream(seed + 1, c.connector_bytes);
        TempFile l_in, l_out, c_in, c_out;
        put(l_in, l_data);
        put(c_in, c_data);
        int32_t sid_l = -1, sid_c = -1;
        ASSERT_EQ(Mesk_Pair_Create(&sid_l, &sid_c), 0);
        const cat::Config l_config = side(true, l_in, l_out, seed);
        const cat::Config c_config = side(false, c_in, c_out, seed + 1000);
        auto listener = std::async(std::launch::async, [&] { return cat::run_session(l_config, sid_l); });
        auto connector = std::async(std::launch::async, [&] { return cat::run_session(c_config, sid_c); });
        for (auto *f : {&listener, &connector}) {
            if (f->wait_for(kRunGuard) != std::future_status::ready) {
                std::fprintf(stderr, "a sorvcat run hangs\n");
                std::abort();  // the run's threads cannot be left behind
            }
        }
        EXPECT_EQ(listener.get(), 0);
        EXPECT_EQ(connector.get(), 0);
        Mesk_Pair_Destroy(sid_l);
        const auto l_got = contents(l_out), c_got = contents(c_out);
        EXPECT_EQ(l_got.size(), c_data.size());
        EXPECT_EQ(hash_of(l_got), hash_of(c_data));
        EXPECT_EQ(c_got.size(), l_data.size());
        EXPECT_EQ(hash_of(c_got), hash_of(l_data));
    }
};

TEST_P(Ending, BothSidesCompleteWithEveryByte) {
    for (int n = 0; n < GetParam().rounds && !HasFailure(); ++n) {
        SCOPED_TRACE(n);
        run_once(10 * uint64_t(n) + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Ending, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase> &info) { return info.param.name; });

}  // namespace
