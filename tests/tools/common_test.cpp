// The tools' shared pieces that decide whether a measurement is honest or
// an option means what it says: the stream hash, the pattern generator and
// the value parsers.
#include "args.h"
#include "stream_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The standard fixes the output of mt19937, so a given size and seed yield the same bytes on every
// platform and a failure repeats. Each 32-bit draw gives one byte, its low eight bits.
std::vector<uint8_t> seeded_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

uint64_t hash_of(std::span<const uint8_t> bytes) {
    tools::StreamHash h;
    tools::hash_update(h, bytes);
    return tools::hash_value(h);
}

// The 4099 bytes are 512 eight-byte words and 3 bytes over, so the hash must also carry a partial
// word from one update to the next and fold in a short tail.
TEST(StreamHash, SameValueHoweverTheStreamIsCut) {
    const auto data = seeded_bytes(4099, 7);
    const uint64_t whole = hash_of(data);
    std::mt19937 gen(11);
    for (int run = 0; run < 200; ++run) {
        SCOPED_TRACE(run);
        tools::StreamHash h;
        size_t pos = 0;
        while (pos < data.size()) {
            // A draw of 0 hashes an empty piece and leaves pos where it is; a later draw moves on.
            // The min cuts the last piece to what remains, since subspan must not run past the
            // end.
            size_t n = std::min<size_t>(gen() % 23, data.size() - pos); // pieces of 0..22 bytes
            tools::hash_update(h, std::span(data).subspan(pos, n));
            pos += n;
        }
        EXPECT_EQ(tools::hash_value(h), whole);
    }
    // An empty span without storage behind it adds nothing.
    tools::StreamHash h;
    tools::hash_update(h, std::span<const uint8_t>());
    tools::hash_update(h, data);
    EXPECT_EQ(tools::hash_value(h), whole);
}

TEST(StreamHash, SeesLostDuplicatedReorderedAndFlippedBytes) {
    const auto data = seeded_bytes(3000, 3);
    const uint64_t original = hash_of(data);
    struct Case {
        const char *what;
        void (*change)(std::vector<uint8_t> &);
    };
    // Every change must really alter the 3000 bytes, or the hash would rightly stay equal and the
    // case fail. In the last two cases offset 64 is word 8, offset 96 is word 12 (four apart) and
    // offset 72 is word 9.
    const Case cases[] = {
        {"last byte lost", [](std::vector<uint8_t> &v) { v.pop_back(); }},
        {"middle byte lost", [](std::vector<uint8_t> &v) { v.erase(v.begin() + 1500); }},
        {"byte duplicated", [](std::vector<uint8_t> &v) { v.insert(v.begin() + 10, v[10]); }},
        {"zero byte appended", [](std::vector<uint8_t> &v) { v.push_back(0); }},
        {"two packets swapped",
         [](std::vector<uint8_t> &v) {
             // Exchanges bytes 0 to 989 with 990 to 1979. Length and byte values stay the same, so
             // only the order can give the swap away.
             std::swap_ranges(v.begin(), v.begin() + 990, v.begin() + 990);
         }},
        {"one bit flipped", [](std::vector<uint8_t> &v) { v[2999] ^= 0x10; }},
        // Words 4 apart share a chain, neighbours do not: either swap shows.
        {"two words of one chain swapped",
         [](std::vector<uint8_t> &v) { std::swap_ranges(v.begin() + 64, v.begin() + 72, v.begin() + 96); }},
        {"two neighbouring words swapped",
         [](std::vector<uint8_t> &v) { std::swap_ranges(v.begin() + 64, v.begin() + 72, v.begin() + 72); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that changes do not pile up and each is judged alone.
        auto changed = data;
        c.change(changed);
        EXPECT_NE(hash_of(changed), original);
    }
}

TEST(Pattern, AnyStretchMatchesTheWholeStream) {
    const uint64_t seed = 0xF1F2F3F4;
    std::vector<uint8_t> whole(5000);
    tools::pattern_fill(seed, 0, whole);
    // The right-hand side repeats the first byte 5000 times, so this fails only if the whole
    // pattern is one value.
    EXPECT_NE(whole, std::vector<uint8_t>(5000, whole[0])); // not constant
    // Offsets 7, 8 and 9 sit around an eight-byte boundary. The longest stretch, 4095 + 905, ends
    // exactly at 5000; a larger offset or length needs a larger whole, or the comparison reads
    // past it.
    for (size_t offset : {0u, 1u, 7u, 8u, 9u, 990u, 4095u}) {
        for (size_t length : {0u, 1u, 5u, 8u, 17u, 905u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
            std::vector<uint8_t> part(length);
            tools::pattern_fill(seed, offset, part);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + offset));
        }
    }
    std::vector<uint8_t> other(5000);
    tools::pattern_fill(seed + 1, 0, other);
    EXPECT_NE(other, whole);
}

TEST(Parsers, AcceptTheDocumentedFormsAndRefuseTheRest) {
    struct SizeCase {
        const char *text;
        std::optional<uint64_t> bytes;
    };
    // Suffixes are powers of 1024, so 64k is 65536, and 32M equals 32MiB. An expected nullopt
    // matches only a refusal, not a parsed 0.
    for (const auto &c : std::initializer_list<SizeCase>{
             {"4096", 4096}, {"64k", 64u << 10}, {"32M", 32u << 20}, {"32MiB", 32u << 20},
             {"1G", 1ull << 30}, {"12B", 12}, {"1.5M", std::nullopt}, {"", std::nullopt},
             {"M", std::nullopt}, {"-1", std::nullopt}, {"3x", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tools::parse_size(c.text), c.bytes);
    }
    struct PpmCase {
        const char *text;
        std::optional<uint32_t> ppm;
    };
    // One percent is 10000 parts per million: 0.5 gives 5000, and 0.0001 gives 1. The value 100 is
    // still accepted, 100.5 is not.
    for (const auto &c : std::initializer_list<PpmCase>{
             {"2", 20000}, {"2%", 20000}, {"0.5", 5000}, {"0.0001", 1}, {"100", 1000000},
             {"100.5", std::nullopt}, {"", std::nullopt}, {"1.2.3", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tools::parse_percent_ppm(c.text), c.ppm);
    }
    struct MsCase {
        const char *text;
        std::optional<uint32_t> ms;
    };
    // A bare number counts milliseconds. A fraction passes with the s suffix, where 1.5s is 1500,
    // but is refused without it.
    for (const auto &c : std::initializer_list<MsCase>{
             {"5", 5}, {"5ms", 5}, {"2s", 2000}, {"1.5s", 1500}, {"0.2s", 200},
             {"1.5", std::nullopt}, {"s", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tools::parse_duration_ms(c.text), c.ms);
    }
}

TEST(ParseArgs, LongShortInlineValuesFlagsAndPositionals) {
    // An empty third field marks a flag: both takes no value, which is why --both=1 is refused
    // below, while amount demands one.
    const tools::OptionDef defs[] = {
        {"listen", 'l', "PORT", ""}, {"amount", 0, "BYTES", ""}, {"both", 0, "", ""}};
    // The bare -- ends option parsing, so the last --amount becomes a positional instead of an
    // option lacking its value. The count 8 passed below must match this array.
    const char *argv[] = {"tool", "-l", "7", "--amount=4M", "host", "--both", "--", "--amount"};
    tools::Args args;
    std::string error;
    ASSERT_TRUE(tools::parse_args(8, const_cast<char **>(argv), defs, args, error)) << error;
    EXPECT_EQ(args.value("listen"), "7");
    EXPECT_EQ(args.value("amount"), "4M");
    EXPECT_TRUE(args.has("both"));
    EXPECT_EQ(args.positional, (std::vector<std::string>{"host", "--amount"}));

    struct Bad {
        std::vector<const char *> argv;
        const char *message_part;
    };
    for (const auto &b : std::initializer_list<Bad>{{{"tool", "--nope"}, "unknown option"},
                                                     {{"tool", "--amount"}, "needs a value"},
                                                     {{"tool", "--both=1"}, "takes no value"}}) {
        SCOPED_TRACE(b.message_part);
        tools::Args bad;
        // Emptied so that a message left by the previous case cannot satisfy the search below.
        error.clear();
        EXPECT_FALSE(tools::parse_args(static_cast<int>(b.argv.size()),
                                       const_cast<char **>(b.argv.data()), defs, bad, error));
        EXPECT_NE(error.find(b.message_part), std::string::npos) << error;
    }
}

} // namespace
