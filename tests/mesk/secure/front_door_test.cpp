// The socket seam's front door: the system steers exactly the datagrams
// whose kind byte is one of the door's to the second socket of the port,
// every other (and one too short to have the byte) to the socket itself,
// in order and byte for byte; the port is shared with no one else; a
// reply from the socket leaves from the port; a drop rule acts at the door.
// Skipped where the system refuses the steering (the one socket then).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopback_address.h"
#include "net.h"

using namespace mesk;

namespace {

// Kinds 3 and 6 in the top three bits of byte 8, as the listener's door.
const uint8_t kDoorKinds[] = {3, 6};
const NetFrontDoor kDoor{8, 5, kDoorKinds};

std::string datagram(uint8_t kind_byte, const std::string &body) {
    return std::string(8, '\0') + char(kind_byte) + body;
}

// What arrived at one queue up to and including `last`.
struct Arrivals {
    std::vector<std::string> own, front;
    sockaddr_storage last_from{};
};

bool take(NetSocket &s, NetQueue q, std::vector<std::string> &into, sockaddr_storage *from) {
    auto room = std::make_unique<char[]>(kNetCoalescedRoom);
    NetIn in{room.get(), kNetCoalescedRoom, 0, 0, {}, 0};
    if (net_recv_batch(s, {&in, 1}, q) != 1) return false;
    const size_t seg = in.segment_bytes ? in.segment_bytes : in.size_bytes;
    for (size_t at = 0; at < in.size_bytes; at += seg) into.emplace_back(in.buf + at, std::min(seg, in.size_bytes - at));
    *from = in.from;
    return true;
}

// Reads both queues until each has ended with its sentinel (an empty one:
// nothing is awaited at that queue).
Arrivals receive_until(NetSocket &s, const std::string &own_last, const std::string &front_last) {
    Arrivals a;
    auto done = [](const std::vector<std::string> &v, const std::string &last) {
        return last.empty() || (!v.empty() && v.back() == last); // no sentinel: nothing awaited there
    };
    while (!done(a.own, own_last) || !done(a.front, front_last)) {
        if (net_wait(s, 5000) != NetWait::Readable) break;
        while (take(s, NetQueue::Own, a.own, &a.last_from)) {
        }
        while (take(s, NetQueue::FrontDoor, a.front, &a.last_from)) {
        }
    }
    return a;
}

struct Door : LoopbackPair {
    Door() : LoopbackPair(&kDoor) {}
};

#define REQUIRE_DOOR(d)                                                                                      \
    if (!net_has_front_door((d).rx)) GTEST_SKIP() << "this system refuses a steered SO_REUSEPORT group"

TEST(NetFrontDoor, SteersTheDoorsKindsThereAndEverythingElseToTheSocket) {
    Door d;
    REQUIRE_DOOR(d);
    // Kind 3 and 6 with any channel go to the door; kinds 0, 2, 5, 7, a
    // header alone and datagrams too short for the kind byte stay.
    const std::vector<std::string> to_front = {datagram(3 << 5, "hello"), datagram(3 << 5 | 0x1F, "any channel"),
                                               datagram(6 << 5, "plain hello"), datagram(6 << 5 | 1, std::string(80, 'x'))};
    const std::vector<std::string> to_own = {datagram(0, "data"),      datagram(2 << 5, "close"),
                                             datagram(5 << 5, "welcome"), datagram(7 << 5 | 0x1F, ""),
                                             std::string(8, '\0'),      std::string("abc")};
    for (size_t i = 0; i < std::max(to_front.size(), to_own.size()); ++i) {
        if (i < to_front.size()) d.send(to_front[i]);
        if (i < to_own.size()) d.send(to_own[i]);
    }
    const std::string own_end = datagram(1 << 5, "end"), front_end = datagram(3 << 5, "end");
    d.send(own_end);
    d.send(front_end);
    const Arrivals a = receive_until(d.rx, own_end, front_end);
    std::vector<std::string> want_own = to_own, want_front = to_front;
    want_own.push_back(own_end);
    want_front.push_back(front_end);
    EXPECT_EQ(a.own, want_own);
    EXPECT_EQ(a.front, want_front);

    // A reply from the socket itself leaves from the port the door shares.
    const std::string reply = "reply";
    ASSERT_TRUE(net_send(d.rx, reply.data(), reply.size(), &a.last_from, sizeof(sockaddr_in)));
    ASSERT_EQ(net_wait(d.tx, 5000), NetWait::Readable);
    char buf[64];
    NetIn in{buf, sizeof buf, 0, 0, {}, 0};
    ASSERT_EQ(net_recv_batch(d.tx, {&in, 1}), 1u);
    EXPECT_EQ(std::string(buf, in.size_bytes), reply);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in &>(in.from).sin_port), net_bound_port(d.rx));
}

// The group takes no one else: another socket on the port is refused, with
// or without a door of its own, as it is at a socket without one.
TEST(NetFrontDoor, ThePortIsSharedWithNoOtherSocket) {
    Door d;
    REQUIRE_DOOR(d);
    socklen_t len = 0;
    const sockaddr_storage same = loopback(net_bound_port(d.rx), &len);
    for (const NetFrontDoor *door : {static_cast<const NetFrontDoor *>(nullptr), &kDoor}) {
        NetSocket other;
        EXPECT_FALSE(net_open(&other, same, len, door));
        net_close(other);
    }
}

// A drop rule acts where the door's datagrams queue: a door datagram of the
// rule is dropped and counted, the same bytes of another kind reach the
// socket.
TEST(NetFrontDoor, ADropRuleActsAtTheDoor) {
    Door d;
    REQUIRE_DOOR(d);
    const std::string hello = datagram(3 << 5, "MKSU-flood");
    const std::vector<uint8_t> bytes(hello.begin(), hello.end());
    const std::vector<uint8_t> mask(bytes.size(), 0xFF);
    const NetDropRule rule{bytes.size(), bytes, mask};
    if (!net_set_drop_rule(d.rx, &rule)) GTEST_SKIP() << "this system has no socket filter";
    const uint32_t dropped_before = net_dropped(d.rx);
    std::string same_at_own = hello;
    same_at_own[8] = 0;
    for (int i = 0; i < 5; ++i) d.send(hello);
    d.send(same_at_own);
    const std::string front_end = datagram(3 << 5, "end");
    d.send(front_end);
    const Arrivals a = receive_until(d.rx, same_at_own, front_end);
    EXPECT_EQ(a.own, std::vector<std::string>{same_at_own});
    EXPECT_EQ(a.front, std::vector<std::string>{front_end});
    EXPECT_EQ(net_dropped(d.rx) - dropped_before, 5u);
    ASSERT_TRUE(net_set_drop_rule(d.rx, nullptr));
    d.send(hello);
    d.send(same_at_own);
    const Arrivals b = receive_until(d.rx, same_at_own, hello);
    EXPECT_EQ(b.front, std::vector<std::string>{hello});
}

// A door the system cannot steer by leaves the one socket as without it:
// everything arrives there, and the port is still no one else's.
TEST(NetFrontDoor, ARefusedDoorLeavesTheOneSocket) {
    const uint8_t too_many[17] = {};
    const NetFrontDoor refused[] = {{8, 5, {}}, {8, 8, kDoorKinds}, {8, 5, too_many}};
    for (const NetFrontDoor &door : refused) {
        NetSocket rx, tx;
        socklen_t len = 0;
        const sockaddr_storage any = loopback(0, &len);
        ASSERT_TRUE(net_open(&rx, any, len, &door));
        ASSERT_TRUE(net_open(&tx, any, len));
        EXPECT_FALSE(net_has_front_door(rx));
        socklen_t to_len = 0;
        const sockaddr_storage to = loopback(net_bound_port(rx), &to_len);
        NetSocket other;
        EXPECT_FALSE(net_open(&other, to, to_len, &kDoor));
        net_close(other);
        const std::string hello = datagram(3 << 5, "hello");
        ASSERT_TRUE(net_send(tx, hello.data(), hello.size(), &to, to_len));
        const Arrivals a = receive_until(rx, hello, {});
        EXPECT_EQ(a.own, std::vector<std::string>{hello});
        net_close(rx);
        net_close(tx);
    }
}

} // namespace
