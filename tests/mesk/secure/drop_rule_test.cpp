// The socket seam's drop rule: the system drops exactly the datagrams of
// the rule's length that match it in every masked byte (words and single
// bytes alike), and coalesced runs of them, keeps every other, counts what
// it dropped, and keeps all again once the rule is removed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopback_address.h"
#include "net.h"

using namespace mesk;

namespace {

// What arrives at s up to and including the datagram `last` (each datagram
// of a coalesced run on its own).
std::vector<std::string> receive_until(NetSocket &s, const std::string &last) {
    std::vector<std::string> got;
    auto room = std::make_unique<char[]>(kNetCoalescedRoom);
    while (got.empty() || got.back() != last) {
        if (net_wait(s, 5000) != NetWait::Readable) break;
        NetIn in{room.get(), kNetCoalescedRoom, 0, 0, {}, 0};
        if (net_recv_batch(s, {&in, 1}) != 1) continue;
        const size_t seg = in.segment_bytes ? in.segment_bytes : in.size_bytes;
        for (size_t at = 0; at < in.size_bytes; at += seg) got.emplace_back(in.buf + at, std::min(seg, in.size_bytes - at));
    }
    return got;
}

using Sockets = LoopbackPair;

// Twelve bytes: "MKSU" compared as a word, four free bytes, then one byte
// and two bytes compared one at a time.
const uint8_t kBytes[] = {'M', 'K', 'S', 'U', 0, 0, 0, 0, 7, 0, 0, 9};
const uint8_t kMask[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0xFF};
constexpr size_t kRuleSize = 14;

std::string matching(char free_fill) {
    std::string d(reinterpret_cast<const char *>(kBytes), sizeof kBytes);
    for (size_t i = 0; i < sizeof kMask; ++i)
        if (!kMask[i]) d[i] = free_fill;
    d.resize(kRuleSize, free_fill);
    return d;
}

TEST(NetDropRule, DropsWhatMatchesKeepsTheRestAndCountsIt) {
    Sockets s;
    const NetDropRule rule{kRuleSize, kBytes, kMask};
    if (!net_set_drop_rule(s.rx, &rule)) GTEST_SKIP() << "this system has no socket filter";
    std::vector<std::string> dropped = {matching('\x01'), matching('\x7E')};
    std::vector<std::string> kept;
    for (size_t i = 0; i < sizeof kMask; ++i) {
        if (!kMask[i]) continue;
        std::string d = matching('\x01');
        d[i] = static_cast<char>(d[i] ^ 0x20); // one compared byte off
        kept.push_back(d);
    }
    kept.push_back(matching('\x01').substr(0, kRuleSize - 1));
    kept.push_back(matching('\x01') + '\x01');
    const uint32_t before = net_dropped(s.rx);
    for (const std::string &d : dropped) s.send(d);
    for (const std::string &d : kept) s.send(d);
    const std::string last = "last";
    s.send(last);
    kept.push_back(last);
    EXPECT_EQ(receive_until(s.rx, last), kept);
    EXPECT_EQ(net_dropped(s.rx) - before, dropped.size());

    // A run sent as one segmented send (where the system has it) arrives
    // coalesced: dropped whole.
    std::vector<std::string> run(4, dropped[0]);
    std::vector<NetOut> out;
    for (const std::string &d : run) out.push_back(NetOut{d.data(), uint16_t(d.size()), &s.to, s.to_len});
    const uint32_t before_run = net_dropped(s.rx);
    ASSERT_EQ(net_send_batch(s.tx, out).sent, run.size());
    s.send(last);
    EXPECT_EQ(receive_until(s.rx, last), std::vector<std::string>{last});
    EXPECT_GE(net_dropped(s.rx) - before_run, 1u);

    ASSERT_TRUE(net_set_drop_rule(s.rx, nullptr));
    s.send(dropped[0]);
    s.send(last);
    EXPECT_EQ(receive_until(s.rx, last), (std::vector<std::string>{dropped[0], last}));
}

} // namespace
