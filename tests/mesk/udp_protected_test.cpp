// Protected UDP sessions: a man in the middle between two endpoints in this
// process drops, replays, reorders, flips bits, forges with the session's
// token and replays whole handshakes; each attack's datagrams are dropped
// and counted, the session carries on and every datagram delivered is one
// that was sent, intact and once. Then what an unproven address can get
// out of a listener, the limits, a flood of HELLOs, and the two modes
// refusing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mesk_test_support.h"
#include "udp_test_support.h"

using namespace mesk_test;

namespace {

constexpr uint8_t kKindData = 0, kKindClose = 2, kKindHello = 3, kKindWelcome = 5;
constexpr size_t kHelloBytes = 87, kCookieBytes = 37;
constexpr size_t kCounterAt = 9, kSealedFront = 17;

uint8_t kind_of(const std::string &d) { return d.size() >= kHeader ? uint8_t(d[8]) >> 5 : 0xFF; }
bool is_token_zero(const std::string &d) { return d.size() >= 8 && d.compare(0, 8, std::string(8, '\0')) == 0; }
bool is_sealed_data(const std::string &d) { return !is_token_zero(d) && kind_of(d) == kKindData && d.size() > 33; }
// A sealed KEEPALIVE with channel bits: an end saying it takes bundles.
bool is_features(const std::string &d) {
    return !is_token_zero(d) && kind_of(d) == kKeepAlive && (uint8_t(d[8]) & 0x1F) != 0 && d.size() == 33;
}
bool is_sealed_bundle(const std::string &d) {
    return !is_token_zero(d) && kind_of(d) == kKeepAlive && (uint8_t(d[8]) & 0x1F) == 1 && d.size() > 33;
}

// The Windows build has no protection layer: these tests have nothing to test.
#define REQUIRE_PROTECTION()                                                                                 \
    if (!Mesk_Udp_Protection_Available()) GTEST_SKIP() << "this build has no protection layer"

MeskUdpSettings keyed(uint8_t fill) {
    MeskUdpSettings s{};
    s.protection = MESK_UDP_PROTECTED;
    for (size_t i = 0; i < sizeof s.key; ++i) s.key[i] = static_cast<uint8_t>(fill + i);
    return s;
}

MeskUdpDrops drops_of_session(int32_t sid) {
    MeskUdpDrops d{};
    EXPECT_EQ(Mesk_Udp_Session_Drops(sid, &d), 0);
    return d;
}

struct ProtectedListener {
    int32_t id = 0;
    uint16_t port = 0;
    explicit ProtectedListener(const MeskUdpSettings &s) {
        EXPECT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, &s, &id), 0);
        port = static_cast<uint16_t>(Mesk_Udp_Listener_Port(id));
    }
    ~ProtectedListener() { Mesk_Udp_Close_Listener(id); }
};

// A protected session to l: *client here, *server the listener's end,
// recorded on channel 0.
void connect_recorded(const ProtectedListener &l, const MeskUdpSettings &s, int32_t *client, int32_t *server) {
    ASSERT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, kTimeoutMs, &s, client), 0);
    ASSERT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, server), 0);
    register_recorder(*server, 0);
}

enum Dir { kToListener = 0, kToClient = 1 };

// The man in the middle. Clients connect to its front socket; it relays to
// the listener from its back socket, and back. Every datagram that passes is
// kept; `attack` (relay thread, under mu) decides what goes on instead of
// the plain forward. Unless told to pass them, it keeps the ends from
// hearing that the other takes bundles, so that each datagram it sees is
// one the session was given.
struct Relay {
    RawPeer front, back;
    std::atomic<bool> pass_features{false};
    uint16_t listener_port;
    uint16_t client_port = 0;
    std::mutex mu;
    std::vector<std::string> seen[2];
    std::function<void(Relay &, Dir, const std::string &)> attack;
    uint64_t dropped = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Relay(uint16_t to) : listener_port(to) { thread = std::thread([this] { run(); }); }
    ~Relay() {
        stop = true;
        thread.join();
    }
    // Relay thread or under mu.
    void forward(Dir dir, const std::string &d) {
        if (dir == kToListener) back.send(listener_port, d);
        else if (client_port) front.send(client_port, d);
    }
    void set_attack(std::function<void(Relay &, Dir, const std::string &)> a) {
        std::lock_guard lock(mu);
        attack = std::move(a);
    }
    std::vector<std::string> seen_copy(Dir dir) {
        std::lock_guard lock(mu);
        return seen[dir];
    }
    void run() {
        while (!stop) {
            pollfd p[2] = {{front.fd, POLLIN, 0}, {back.fd, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                uint16_t from = 0;
                auto d = (i == 0 ? front : back).receive(&from, false);
                if (!d) continue;
                const Dir dir = i == 0 ? kToListener : kToClient;
                std::lock_guard lock(mu);
                if (i == 0) client_port = from;
                if (!pass_features && is_features(*d)) continue;
                seen[dir].push_back(*d);
                if (attack) attack(*this, dir, *d);
                else forward(dir, *d);
            }
        }
    }
};

// A protected listener, the relay and a client connected through it.
struct Mitm {
    MeskUdpSettings key = keyed(0x40);
    ProtectedListener listener{key};
    Relay relay{listener.port};
    int32_t client = 0, server = 0;
    explicit Mitm(bool pass_features = false) {
        relay.pass_features = pass_features;
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", relay.front.port, kTimeoutMs, &key, &client), 0);
        EXPECT_EQ(Mesk_Udp_Accept(listener.id, kTimeoutMs, &server), 0);
    }
    ~Mitm() {
        Mesk_Session_Close(client);
        Mesk_Session_Close(server);
    }
};

// Writes datagrams first..last-1 from the client in steps that the relay
// has seen before the next (so that its socket never overflows).
void write_paced(int32_t client, uint32_t first, uint32_t last, const std::atomic<uint32_t> &relay_seen) {
    constexpr uint32_t kStep = 50;
    const uint32_t base = relay_seen.load();
    for (uint32_t i = first; i < last; ++i) {
        ASSERT_EQ(write(client, numbered(i, 100), 0), 100);
        if ((i - first) % kStep == kStep - 1 || i == last - 1) {
            ASSERT_TRUE(eventually([&] { return relay_seen.load() >= base + (i - first + 1); }));
        }
    }
}

// Waits until every datagram from must_first up to last has arrived.
void await_delivery(Recorder &rec, uint32_t must_first, uint32_t last) {
    ASSERT_TRUE(rec.wait_for([&] {
        uint32_t have = 0;
        for (const Received &r : rec.receipts) have += index_of(r.bytes) >= must_first;
        return have >= last - must_first;
    })) << "the session stopped delivering";
}

void expect_intact_once(Recorder &rec, uint32_t last) {
    std::map<uint32_t, int> times;
    for (const Received &r : rec.snapshot()) {
        ASSERT_EQ(r.status, 0);
        const uint32_t i = index_of(r.bytes);
        ASSERT_LT(i, last);
        EXPECT_EQ(r.bytes, numbered(i, 100)) << "datagram " << i << " altered";
        ++times[i];
    }
    for (auto &[i, n] : times) EXPECT_EQ(n, 1) << "datagram " << i << " delivered " << n << " times";
}

std::string flipped(std::string d, size_t byte, int bit) {
    d[byte] = static_cast<char>(d[byte] ^ (1 << bit));
    return d;
}

// A sealed DATA with the session's token from the datagram d, and made-up
// counter, body and tag.
std::string forged_like(const std::string &d, uint8_t kind, size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string f = d.substr(0, 8) + std::string(1, static_cast<char>(kind << 5));
    while (f.size() < size) f += static_cast<char>(rng());
    return f;
}

struct Attack {
    const char *name;
    uint32_t datagrams; // written while the attack runs
    // What the relay does with a sealed DATA to the listener, the i-th it sees.
    std::function<void(Relay &, const std::string &, uint32_t i)> on_data;
    std::function<uint64_t(const MeskUdpDrops &)> counter; // the listener's count of the attack
    uint64_t expected;
    bool all_delivered;
};

void print_row(const Attack &a, uint64_t counted, size_t delivered, uint64_t relay_dropped) {
    std::printf("attack table | %-44s | counted %6llu | delivered %5zu of %5u | dropped by the relay %llu\n", a.name,
                static_cast<unsigned long long>(counted), delivered, a.datagrams,
                static_cast<unsigned long long>(relay_dropped));
}

const Attack kAttacks[] = {
    {"drop every 10th datagram", 200,
     [](Relay &r, const std::string &d, uint32_t i) { i % 10 == 9 ? void(++r.dropped) : r.forward(kToListener, d); },
     [](const MeskUdpDrops &d) { return d.unauthenticated + d.replayed + d.stale; }, 0, false},
    {"replay every 5th datagram at once", 200,
     [](Relay &r, const std::string &d, uint32_t i) {
         r.forward(kToListener, d);
         if (i % 5 == 4) r.forward(kToListener, d);
     },
     [](const MeskUdpDrops &d) { return d.replayed; }, 40, true},
    {"replay 50 datagrams later, all at the end", 200,
     [](Relay &r, const std::string &d, uint32_t i) {
         r.forward(kToListener, d);
         if (i == 199)
             for (uint32_t k = 100; k < 150; ++k) r.forward(kToListener, r.seen[kToListener][r.seen[kToListener].size() - 200 + k]);
     },
     [](const MeskUdpDrops &d) { return d.replayed; }, 50, true},
    {"reorder: swap each pair", 200,
     [](Relay &r, const std::string &d, uint32_t i) {
         if (i % 2 == 1) {
             r.forward(kToListener, d);
             r.forward(kToListener, r.seen[kToListener][r.seen[kToListener].size() - 2]);
         }
     },
     [](const MeskUdpDrops &d) { return d.unauthenticated + d.replayed + d.stale; }, 0, true},
    {"flip one bit (header, counter, body, tag) first", 200,
     [](Relay &r, const std::string &d, uint32_t i) {
         const size_t at[] = {8, kCounterAt, kCounterAt + 7, kSealedFront + 3, d.size() - 1};
         r.forward(kToListener, flipped(d, at[i % 5], int(i % 8)));
         r.forward(kToListener, d);
     },
     // A lower counter already seen is a replay, found before the tag.
     [](const MeskUdpDrops &d) { return d.unauthenticated + d.stale + d.replayed; }, 200, true},
    {"forge DATA, CLOSE, KEEPALIVE with the token", 200,
     [](Relay &r, const std::string &d, uint32_t i) {
         const uint8_t kinds[] = {kKindData, kKindClose, 1};
         r.forward(kToListener, forged_like(d, kinds[i % 3], i % 3 ? 33 : d.size(), i));
         r.forward(kToListener, d);
     },
     [](const MeskUdpDrops &d) { return d.unauthenticated + d.stale; }, 200, true},
    {"forge a bare CLOSE header with the token", 100,
     [](Relay &r, const std::string &d, uint32_t) {
         r.forward(kToListener, forged_like(d, kKindClose, kHeader, 0));
         r.forward(kToListener, d);
     },
     [](const MeskUdpDrops &d) { return d.truncated; }, 100, true},
    {"replay the first 20 after 2100 more (stale)", 2120,
     [](Relay &r, const std::string &d, uint32_t i) {
         r.forward(kToListener, d);
         const size_t n = r.seen[kToListener].size();
         if (i == 2119)
             for (uint32_t k = 0; k < 20; ++k) r.forward(kToListener, r.seen[kToListener][n - 2120 + k]);
     },
     [](const MeskUdpDrops &d) { return d.stale; }, 20, true},
};

class UdpAttack : public ::testing::TestWithParam<size_t> {};

TEST_P(UdpAttack, IsDroppedAndCountedWhileTheSessionCarriesOn) {
    REQUIRE_PROTECTION();
    const Attack &a = kAttacks[GetParam()];
    Recorder rec;
    Mitm m;
    register_recorder(m.server, 0);
    std::atomic<uint32_t> seen_data{0};
    m.relay.set_attack([&](Relay &r, Dir dir, const std::string &d) {
        if (dir == kToListener && is_sealed_data(d)) a.on_data(r, d, seen_data++);
        else r.forward(dir, d);
    });
    const MeskUdpDrops before = listener_drops(m.listener.id);
    write_paced(m.client, 0, a.datagrams, seen_data);
    m.relay.set_attack([&](Relay &r, Dir dir, const std::string &d) {
        if (dir == kToListener && is_sealed_data(d)) seen_data++;
        r.forward(dir, d);
    });
    // Every replay and forgery has been handled once the later datagrams
    // have arrived: the relay sent the attack's datagrams before them.
    write_paced(m.client, a.datagrams, a.datagrams + 20, seen_data);
    await_delivery(rec, a.all_delivered ? 0 : a.datagrams, a.datagrams + 20);
    expect_intact_once(rec, a.datagrams + 20);
    const uint64_t counted = a.counter(listener_drops(m.listener.id)) - a.counter(before);
    EXPECT_EQ(counted, a.expected);
    EXPECT_EQ(Mesk_Check_Session_Status(m.server), 0);
    EXPECT_EQ(Mesk_Check_Session_Status(m.client), 0);
    std::lock_guard lock(m.relay.mu);
    print_row(a, counted, rec.snapshot().size() - 20, m.relay.dropped);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpAttack, ::testing::Range(size_t{0}, std::size(kAttacks)));

// The listener receives no plaintext: nothing the client wrote appears in
// what crossed the relay.
TEST(UdpProtected, NothingOnThePathIsReadable) {
    REQUIRE_PROTECTION();
    Recorder rec;
    Mitm m;
    register_recorder(m.server, 0);
    const std::string secret = "a line the path must never read, with its own words";
    std::string payload = secret + std::string(100 - secret.size(), '.');
    ASSERT_EQ(write(m.client, payload, 0), 100);
    ASSERT_TRUE(rec.wait_receipts(1));
    EXPECT_EQ(rec.snapshot()[0].bytes, payload);
    for (const std::string &d : m.relay.seen_copy(kToListener)) EXPECT_EQ(d.find("never read"), std::string::npos);
}

// Whole handshakes again, while the session lives and after it ended: no
// second session, each counted.
TEST(UdpProtected, ReplayedHandshakesOpenNothing) {
    REQUIRE_PROTECTION();
    Mitm m;
    std::vector<std::string> hellos, welcomes;
    for (const std::string &d : m.relay.seen_copy(kToListener))
        if (is_token_zero(d) && kind_of(d) == kKindHello) hellos.push_back(d);
    for (const std::string &d : m.relay.seen_copy(kToClient))
        if (is_token_zero(d) && kind_of(d) == kKindWelcome) welcomes.push_back(d);
    ASSERT_GE(hellos.size(), 2u); // without the cookie, then with it
    ASSERT_GE(welcomes.size(), 1u);
    // The client seals a keep-alive or data before the listener counts a
    // HELLO as a replay rather than a repeat.
    ASSERT_EQ(write(m.client, numbered(1, 100), 0), 100);
    ASSERT_TRUE(eventually([&] { return !m.relay.seen_copy(kToListener).empty() && is_sealed_data(m.relay.seen_copy(kToListener).back()); }));
    const MeskUdpDrops l0 = listener_drops(m.listener.id), c0 = drops_of_session(m.client);
    {
        std::lock_guard lock(m.relay.mu);
        m.relay.forward(kToListener, hellos.back());
        m.relay.forward(kToClient, welcomes.back());
    }
    ASSERT_TRUE(eventually([&] { return listener_drops(m.listener.id).replayed == l0.replayed + 1; }));
    ASSERT_TRUE(eventually([&] { return drops_of_session(m.client).replayed == c0.replayed + 1; }));
    std::printf("attack table | %-44s | counted %6d | listener and client each count one\n",
                "replay the HELLO and WELCOME (session open)", 2);
    Mesk_Session_Close(m.server);
    ASSERT_TRUE(eventually([&] { return Mesk_Check_Session_Status(m.client) < 0; }));
    const MeskUdpDrops l1 = listener_drops(m.listener.id);
    {
        std::lock_guard lock(m.relay.mu);
        m.relay.forward(kToListener, hellos.back());
    }
    ASSERT_TRUE(eventually([&] { return listener_drops(m.listener.id).replayed == l1.replayed + 1; }));
    int32_t again = 0;
    EXPECT_EQ(Mesk_Udp_Accept(m.listener.id, 200, &again), MESK_ERR_TIMEOUT);
    std::printf("attack table | %-44s | counted %6d | no session opened\n", "replay the HELLO (session ended)", 1);
}

// Whatever an unproven address sends, the listener's answer is never longer
// and holds nothing: a COOKIE for a HELLO of the right form, silence for the
// rest.
TEST(UdpProtected, AnUnprovenAddressGetsNoLongerReplyAndNoState) {
    REQUIRE_PROTECTION();
    ProtectedListener l(keyed(1));
    RawPeer raw;
    std::mt19937_64 rng(7);
    auto hello_like = [&](size_t size) {
        std::string d(size, '\0');
        for (char &c : d) c = static_cast<char>(rng());
        if (size >= kHeader) d.replace(0, 9, std::string(8, '\0') + std::string(1, char(kKindHello << 5)));
        if (size >= 13) d.replace(9, 4, "MKSU");
        if (size >= 14) d[13] = 1;
        return d;
    };
    // Every size up to 200, shaped like a HELLO as far as it goes, then one
    // more HELLO as the end mark: only the two HELLOs get an answer.
    for (size_t size = 0; size <= 200; ++size) raw.send(l.port, hello_like(size));
    raw.send(l.port, hello_like(kHelloBytes));
    for (int i = 0; i < 2; ++i) {
        auto reply = raw.receive(nullptr, false);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->size(), kCookieBytes);
        EXPECT_LE(reply->size(), kHelloBytes);
    }
    int32_t sid = 0;
    EXPECT_EQ(Mesk_Udp_Accept(l.id, 50, &sid), MESK_ERR_TIMEOUT);
    const MeskUdpDrops d = listener_drops(l.id);
    EXPECT_EQ(d.cookies_sent, 2u);
    EXPECT_EQ(d.truncated + d.malformed, 200u);
}

TEST(UdpProtected, AnotherKeyGetsNoSessionAndIsCounted) {
    REQUIRE_PROTECTION();
    MeskUdpSettings mine = keyed(1), other = keyed(2);
    ProtectedListener l(mine);
    int32_t sid = 0;
    EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, 300, &other, &sid), MESK_ERR_TIMEOUT);
    EXPECT_GE(listener_drops(l.id).unauthenticated, 1u);
    EXPECT_EQ(Mesk_Udp_Accept(l.id, 50, &sid), MESK_ERR_TIMEOUT);
}

TEST(UdpProtected, TheTwoModesDoNotTalk) {
    REQUIRE_PROTECTION();
    MeskUdpSettings key = keyed(1);
    int32_t sid = 0;
    {
        ProtectedListener l(key);
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, 200, unprotected(), &sid), MESK_ERR_TIMEOUT);
        EXPECT_GE(listener_drops(l.id).wrong_mode, 1u);
    }
    int32_t plain = 0;
    ASSERT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, unprotected(), &plain), 0);
    EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", uint16_t(Mesk_Udp_Listener_Port(plain)), 200, &key, &sid),
              MESK_ERR_TIMEOUT);
    EXPECT_GE(listener_drops(plain).wrong_mode, 1u);
    Mesk_Udp_Close_Listener(plain);
}

// Handshakes per second and sessions, from one address and in total: the
// third client within the second is refused and counted.
TEST(UdpProtected, LimitsRefuseTheNextHandshake) {
    REQUIRE_PROTECTION();
    struct Case {
        const char *name;
        uint32_t per_sec, per_sec_per_source, sessions, sessions_per_source;
        uint64_t MeskUdpDrops::*counter;
    };
    for (const Case &c : {Case{"handshakes per second from one address", 0, 2, 0, 0, &MeskUdpDrops::rate_limited},
                          Case{"handshakes per second in total", 2, 0, 0, 0, &MeskUdpDrops::rate_limited},
                          Case{"sessions from one address", 0, 0, 0, 2, &MeskUdpDrops::refused},
                          Case{"sessions in total", 0, 0, 2, 0, &MeskUdpDrops::refused}}) {
        SCOPED_TRACE(c.name);
        MeskUdpSettings s = keyed(3);
        s.handshakes_per_sec = c.per_sec;
        s.handshakes_per_sec_per_source = c.per_sec_per_source;
        s.max_sessions = c.sessions;
        s.max_sessions_per_source = c.sessions_per_source;
        ProtectedListener l(s);
        int32_t sid[3] = {};
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, kTimeoutMs, &s, &sid[0]), 0);
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, kTimeoutMs, &s, &sid[1]), 0);
        EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, 300, &s, &sid[2]), MESK_ERR_TIMEOUT);
        EXPECT_GE(listener_drops(l.id).*c.counter, 1u);
        Mesk_Session_Close(sid[0]);
        Mesk_Session_Close(sid[1]);
    }
}

// Keys are replaced on the timer while data flows: nothing is lost or
// refused on the way (a clean loopback link).
TEST(UdpProtected, KeysRotateWithoutALostDatagram) {
    REQUIRE_PROTECTION();
    Recorder rec;
    MeskUdpSettings s = keyed(5);
    s.rekey_after_ms = 5;
    ProtectedListener l(s);
    int32_t client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(connect_recorded(l, s, &client, &server));
    constexpr uint32_t kRounds = 40, kPerRound = 10;
    for (uint32_t r = 0; r < kRounds; ++r) {
        for (uint32_t i = 0; i < kPerRound; ++i) ASSERT_EQ(write(client, numbered(r * kPerRound + i, 100), 0), 100);
        ASSERT_TRUE(rec.wait_receipts((r + 1) * kPerRound));
        // Past the key's lifetime: the next datagram goes under a new key.
        const uint64_t until = now_us() + 6000;
        while (now_us() < until) std::this_thread::yield();
    }
    expect_intact_once(rec, kRounds * kPerRound);
    const MeskUdpDrops d = listener_drops(l.id);
    EXPECT_EQ(d.unauthenticated + d.stale + d.replayed, 0u);
    Mesk_Session_Close(client);
    Mesk_Session_Close(server);
}

// The counter of a sealed datagram, and its key's epoch.
uint64_t counter_of(const std::string &d) { return get64(d, kCounterAt); }
constexpr unsigned kEpochShift = 40;

// Several sessions of one listener, each written by several threads at
// once, with the keys replaced halfway: every datagram leaves sealed, each
// session's counters rise in the order its datagrams leave (no two alike),
// and the peer opens each datagram once, intact, dropping none.
TEST(UdpProtected, ManyWritersSealInTheOrderTheirDatagramsLeave) {
    REQUIRE_PROTECTION();
    constexpr uint32_t kSessions = 3, kWriters = 2, kPerWriter = 200, kStep = 20;
    Recorder rec;
    MeskUdpSettings s = keyed(0x21);
    s.rekey_after_ms = 5;
    ProtectedListener l(s);
    std::vector<std::unique_ptr<Relay>> relays;
    int32_t client[kSessions] = {}, server[kSessions] = {};
    for (uint32_t k = 0; k < kSessions; ++k) {
        relays.push_back(std::make_unique<Relay>(l.port));
        ASSERT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", relays[k]->front.port, kTimeoutMs, &s, &client[k]), 0);
        ASSERT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, &server[k]), 0);
        register_recorder(client[k], 0);
    }
    auto sealed_seen = [&](uint32_t k) {
        size_t n = 0;
        for (const std::string &d : relays[k]->seen_copy(kToClient)) n += is_sealed_data(d);
        return n;
    };
    std::atomic<uint32_t> written[kSessions] = {};
    auto writer = [&](uint32_t k, uint32_t w) {
        const uint32_t first = (k * kWriters + w) * kPerWriter;
        for (uint32_t i = 0; i < kPerWriter; ++i) {
            ASSERT_EQ(write(server[k], numbered(first + i, 100), 0), 100);
            const uint32_t total = ++written[k];
            // Paced so that no socket on the way overflows; past the key's
            // lifetime halfway, so that the rest goes under a new key.
            if (i % kStep == kStep - 1) {
                ASSERT_TRUE(eventually([&] { return sealed_seen(k) >= total; }));
            }
            if (i == kPerWriter / 2) {
                const uint64_t until = now_us() + 6000;
                while (now_us() < until) std::this_thread::yield();
            }
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t k = 0; k < kSessions; ++k)
        for (uint32_t w = 0; w < kWriters; ++w) threads.emplace_back(writer, k, w);
    for (std::thread &t : threads) t.join();
    ASSERT_TRUE(rec.wait_receipts(kSessions * kWriters * kPerWriter));
    expect_intact_once(rec, kSessions * kWriters * kPerWriter);
    for (uint32_t k = 0; k < kSessions; ++k) {
        SCOPED_TRACE("session " + std::to_string(k));
        for (const Received &r : rec.snapshot()) {
            if (r.sid == client[k]) {
                EXPECT_EQ(index_of(r.bytes) / (kWriters * kPerWriter), k);
            }
        }
        // Everything the session sent after the handshake, in the order it left.
        uint64_t first = UINT64_MAX, last = 0, sealed = 0;
        for (const std::string &d : relays[k]->seen_copy(kToClient)) {
            if (is_token_zero(d)) continue;
            ASSERT_GE(d.size(), kSealedFront + 16u) << "a datagram left unsealed";
            const uint64_t c = counter_of(d);
            if (first == UINT64_MAX) first = c;
            else EXPECT_GT(c, last) << "counter " << c << " left after " << last;
            last = c;
            sealed += is_sealed_data(d);
        }
        EXPECT_EQ(sealed, kWriters * kPerWriter);
        EXPECT_GT(last >> kEpochShift, first >> kEpochShift) << "the keys were not replaced";
        const MeskUdpDrops d = drops_of_session(client[k]);
        EXPECT_EQ(d.unauthenticated + d.stale + d.replayed + d.truncated, 0u);
    }
    for (uint32_t k = 0; k < kSessions; ++k) {
        Mesk_Session_Close(client[k]);
        Mesk_Session_Close(server[k]);
    }
}

// HELLOs from one socket that never reads (as from addresses that never
// answer), a fresh nonce each and, with counted_cookies, a made-up cookie
// never all zero, until stopped.
struct HelloFlood {
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::thread thread;
    HelloFlood(uint16_t port, std::string hello, bool counted_cookies)
        : thread([this, port, hello, counted_cookies]() mutable {
              RawPeer raw;
              for (uint64_t n = 1; flooding; ++n) {
                  std::memcpy(&hello[14], &n, sizeof n); // the nonce
                  if (counted_cookies) std::memcpy(&hello[22], &n, sizeof n);
                  raw.send(port, hello);
                  sent++;
              }
          }) {}
    void stop() {
        flooding = false;
        if (thread.joinable()) thread.join();
    }
    ~HelloFlood() { stop(); }
};

std::string flood_hello() {
    std::string hello = std::string(8, '\0') + char(kKindHello << 5) + "MKSU" + char(1);
    hello.resize(kHelloBytes, '\x5A');
    return hello;
}

// Replies written on the listener's receive thread, by its receive
// callback: one per datagram, and for every eighth a burst too long for
// that thread to seal itself (it goes to the send thread), while another
// thread writes too. Whoever seals, the counters rise in the order the
// datagrams leave, none is lost, and each arrives intact once. Paced so
// that the relay's socket never overflows.
constexpr uint32_t kReplyBurst = 40;
std::atomic<uint32_t> g_next_reply{0}, g_answered{0};

// Replies the callback writes for the first `requests` requests.
uint32_t replies_for(uint32_t requests) { return requests + requests / 8 * (kReplyBurst - 1); }

void reply_on_receive(int32_t sid, uint8_t channel, char *buf, int32_t size, int32_t status) {
    if (!buf || status != 0 || size < 4) return;
    const uint32_t n = index_of(std::string(buf, 4)) % 8 == 7 ? kReplyBurst : 1;
    for (uint32_t k = 0; k < n; ++k) write(sid, numbered(g_next_reply.fetch_add(1), 100), channel);
    g_answered.fetch_add(1);
}

TEST(UdpProtected, RepliesSealedOnAnyThreadLeaveInCounterOrder) {
    REQUIRE_PROTECTION();
    constexpr uint32_t kRequests = 160, kStep = 4, kOutside = 300;
    g_next_reply.store(0);
    g_answered.store(0);
    Recorder rec;
    Mitm m;
    register_recorder(m.client, 0);
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(m.server, 0, reply_on_receive, kAccess), 0);
    auto relay_saw = [&] {
        size_t n = 0;
        for (const std::string &d : m.relay.seen_copy(kToClient)) n += is_sealed_data(d);
        return n;
    };
    auto all_arrived = [&] {
        const uint32_t n = g_next_reply.load();
        const bool ok = rec.wait_receipts(n);
        if (!ok) std::printf("%u replies written, %zu passed the relay\n", n, relay_saw());
        return ok;
    };
    std::thread outside([&] {
        for (uint32_t i = 0; i < kOutside; ++i) {
            ASSERT_EQ(write(m.server, numbered(g_next_reply.fetch_add(1), 100), 0), 100);
            if (i % 10 == 9) {
                ASSERT_TRUE(all_arrived());
            }
        }
    });
    for (uint32_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(write(m.client, numbered(i, 100), 0), 100);
        if (i % kStep == kStep - 1) {
            EXPECT_TRUE(eventually([&] { return g_answered.load() >= i + 1; }));
            EXPECT_TRUE(all_arrived());
        }
    }
    outside.join();
    ASSERT_TRUE(all_arrived());
    const uint32_t total = g_next_reply.load();
    EXPECT_EQ(total, replies_for(kRequests) + kOutside);
    expect_intact_once(rec, total);
    uint64_t last = 0, sealed = 0;
    bool first = true;
    for (const std::string &d : m.relay.seen_copy(kToClient)) {
        if (is_token_zero(d)) continue;
        const uint64_t c = get64(d, kCounterAt);
        if (!first) {
            EXPECT_GT(c, last) << "counter " << c << " left after " << last;
        }
        first = false;
        last = c;
        sealed += is_sealed_data(d);
    }
    EXPECT_EQ(sealed, total);
}

// Ends that hear each other take bundles: a callback's burst of replies
// leaves in a few sealed datagrams, every reply delivered once and intact;
// each bundle the relay sends twice is dropped the second time as a replay.
TEST(UdpProtected, BundledRepliesLeaveSealedAndAReplayedBundleIsDropped) {
    REQUIRE_PROTECTION();
    constexpr uint32_t kRequests = 64, kStep = 8;
    g_next_reply.store(0);
    g_answered.store(0);
    Recorder rec;
    Mitm m(true);
    register_recorder(m.client, 0);
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(m.server, 0, reply_on_receive, kAccess), 0);
    m.relay.set_attack([](Relay &r, Dir dir, const std::string &d) {
        r.forward(dir, d);
        if (dir == kToClient && is_sealed_bundle(d)) r.forward(dir, d);
    });
    for (uint32_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(write(m.client, numbered(i, 100), 0), 100);
        if (i % kStep == kStep - 1) {
            ASSERT_TRUE(eventually([&] { return g_answered.load() >= i + 1; }));
            ASSERT_TRUE(rec.wait_receipts(g_next_reply.load()));
        }
    }
    const uint32_t total = g_next_reply.load();
    EXPECT_EQ(total, replies_for(kRequests));
    size_t bundles = 0, alone = 0;
    for (const std::string &d : m.relay.seen_copy(kToClient)) {
        bundles += is_sealed_bundle(d);
        alone += is_sealed_data(d);
    }
    EXPECT_GT(bundles, 0u);
    EXPECT_LT(bundles + alone, total);
    EXPECT_TRUE(eventually([&] { return drops_of_session(m.client).replayed == bundles; }));
    expect_intact_once(rec, total);
}

// A flood of HELLOs from addresses that never answer (here one socket that
// never reads): the listener answers each with a COOKIE, keeps nothing, and
// a session it already has goes on delivering meanwhile.
TEST(UdpProtected, AFloodOfHellosKeepsNoStateAndTheSessionCarriesOn) {
    REQUIRE_PROTECTION();
    Recorder rec;
    MeskUdpSettings s = keyed(9);
    ProtectedListener l(s);
    int32_t client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(connect_recorded(l, s, &client, &server));
    HelloFlood flood(l.port, flood_hello(), false);
    std::atomic<uint64_t> &sent = flood.sent;
    // Where the listener has no front door the session's datagrams share its
    // socket with the flood, and loopback drops some of them when the socket
    // is full, as a network would: the test allows for that either way.
    constexpr uint32_t kDuring = 500, kAfter = 50;
    ASSERT_TRUE(eventually([&] { return listener_drops(l.id).cookies_sent >= 1000; }));
    for (uint32_t i = 0; i < kDuring; ++i) ASSERT_EQ(write(client, numbered(i, 100), 0), 100);
    ASSERT_TRUE(eventually([&] { return listener_drops(l.id).cookies_sent >= 10000; }));
    flood.stop();
    const size_t during = rec.snapshot().size();
    {
        // The listener has worked through the flood once a HELLO sent after
        // it has its answer (sent again while the full socket drops it).
        RawPeer probe;
        std::string hello = std::string(8, '\0') + char(kKindHello << 5) + "MKSU" + char(1);
        hello.resize(kHelloBytes, '\x33');
        ASSERT_TRUE(eventually([&] {
            probe.send(l.port, hello);
            pollfd p{probe.fd, POLLIN, 0};
            return poll(&p, 1, 100) == 1;
        }));
    }
    for (uint32_t i = kDuring; i < kDuring + kAfter; ++i) ASSERT_EQ(write(client, numbered(i, 100), 0), 100);
    ASSERT_TRUE(rec.wait_for([&] {
        uint32_t have = 0;
        for (const Received &r : rec.receipts) have += index_of(r.bytes) >= kDuring;
        return have == kAfter;
    }));
    expect_intact_once(rec, kDuring + kAfter);
    const MeskUdpDrops d = listener_drops(l.id);
    // Besides the flood's, the client's first HELLO and the probes had one.
    EXPECT_LE(d.cookies_sent, sent.load() + 1 + 100);
    EXPECT_GT(d.cookies_sent, 0u);
    int32_t extra = 0;
    EXPECT_EQ(Mesk_Udp_Accept(l.id, 50, &extra), MESK_ERR_TIMEOUT);
    std::printf("flood | %llu HELLOs sent, %llu answered with a cookie, 0 sessions kept, %zu of %u datagrams "
                "delivered during it\n",
                static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(d.cookies_sent), during,
                kDuring);
    Mesk_Session_Close(client);
    Mesk_Session_Close(server);
}

// FNV-1a over the datagrams in index order.
uint64_t hash_in_order(const std::vector<std::string> &in_order) {
    uint64_t h = 1469598103934665603ull;
    for (const std::string &d : in_order)
        for (const char c : d) h = (h ^ uint8_t(c)) * 1099511628211ull;
    return h;
}

// Beyond the second's cookie budget a flood of cookieless HELLOs goes
// unanswered, and where the system can it drops them itself: a HELLO that
// carries its cookie still gets through, a session's transfer arrives
// intact, the dropped ones are counted, nothing is kept for them, and once
// the flood is over a new client gets in.
// 400 numbered datagrams in rounds of ten, each round delivered before
// the next is written; all of them arrive intact, once each, and in index
// order they hash as written.
void transfer_in_rounds(int32_t client, Recorder &rec) {
    constexpr uint32_t kRounds = 40, kPerRound = 10;
    std::vector<std::string> written;
    for (uint32_t r = 0; r < kRounds; ++r) {
        for (uint32_t i = 0; i < kPerRound; ++i) {
            written.push_back(numbered(r * kPerRound + i, 100));
            ASSERT_EQ(write(client, written.back(), 0), 100);
        }
        ASSERT_TRUE(rec.wait_receipts((r + 1) * kPerRound));
    }
    expect_intact_once(rec, kRounds * kPerRound);
    std::vector<std::string> got(kRounds * kPerRound);
    for (const Received &r : rec.snapshot()) got[index_of(r.bytes)] = r.bytes;
    EXPECT_EQ(hash_in_order(got), hash_in_order(written));
}

// A client that gets in, and no other session than its own is kept.
void connect_one_more(const ProtectedListener &l, const MeskUdpSettings &s, int32_t *late, int32_t *late_server) {
    int32_t extra = 0;
    ASSERT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, kTimeoutMs, &s, late), 0);
    ASSERT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, late_server), 0);
    EXPECT_EQ(Mesk_Udp_Accept(l.id, 50, &extra), MESK_ERR_TIMEOUT);
}

TEST(UdpProtected, ACookielessFloodBeyondTheBudgetIsDroppedButCookiesStillCount) {
    REQUIRE_PROTECTION();
    Recorder rec;
    MeskUdpSettings s = keyed(0x18);
    s.cookies_per_sec = 100;
    ProtectedListener l(s);
    int32_t client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(connect_recorded(l, s, &client, &server));
    auto hello_with = [](char fill, const std::string &cookie) {
        std::string hello = std::string(8, '\0') + char(kKindHello << 5) + "MKSU" + char(1);
        hello += std::string(8, '\x21') + cookie; // nonce, cookie
        hello.resize(kHelloBytes, fill);
        return hello;
    };
    // A cookie got before the flood, for the HELLO sent during it.
    RawPeer prober;
    prober.send(l.port, hello_with('\x44', std::string(16, '\0')));
    const std::optional<std::string> reply = prober.receive();
    ASSERT_TRUE(reply && reply->size() == kCookieBytes);
    const std::string with_cookie = hello_with('\x44', reply->substr(kCookieBytes - 16));

    HelloFlood flood(l.port, hello_with('\x5A', std::string(16, '\0')), false);
    std::atomic<uint64_t> &sent = flood.sent;
    ASSERT_TRUE(eventually([&] { return listener_drops(l.id).rate_limited > 0; }));
    // Its first message is not one of the key's: counted as such once it got past the cookie.
    ASSERT_TRUE(eventually([&] {
        prober.send(l.port, with_cookie);
        return listener_drops(l.id).unauthenticated >= 1;
    }));
    ASSERT_NO_FATAL_FAILURE(transfer_in_rounds(client, rec));
    flood.stop();

    int32_t late = 0, late_server = 0;
    ASSERT_NO_FATAL_FAILURE(connect_one_more(l, s, &late, &late_server));
    // What the system dropped is counted when the budget's second is over.
    EXPECT_TRUE(eventually([&] {
        const MeskUdpDrops d = listener_drops(l.id);
        return d.rate_limited + d.cookies_sent >= sent.load() / 2;
    }));
    const MeskUdpDrops d = listener_drops(l.id);
    std::printf("flood beyond the budget | %llu HELLOs sent, %llu answered with a cookie, %llu counted as "
                "beyond the limits\n",
                static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(d.cookies_sent),
                static_cast<unsigned long long>(d.rate_limited));
    for (int32_t sid : {client, server, late, late_server}) Mesk_Session_Close(sid);
}

// Whether the listener on `port` has a front door: its port is then in a
// SO_REUSEPORT group, which a socket of the same user may join (and, index
// beyond the steering's two, gets nothing there). False on Windows.
bool listener_has_front_door(uint16_t port) {
#if defined(_WIN32)
    (void)port;
    return false;
#else
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool joined = setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                        bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    close(fd);
    return joined;
#endif
}

// A flood of HELLOs with made-up cookies (which only the listener's check
// can tell from real ones) queues at the listener's front door, apart from
// the sessions: a transfer under way completes intact during it, nothing
// is kept for the flood, and a new client gets in after it.
TEST(UdpProtected, AForgedCookieFloodWaitsAtTheFrontDoorWhileASessionCarriesOn) {
    REQUIRE_PROTECTION();
    Recorder rec;
    MeskUdpSettings s = keyed(0x19);
    ProtectedListener l(s);
    if (!listener_has_front_door(l.port)) GTEST_SKIP() << "this system refuses a steered SO_REUSEPORT group";
    int32_t client = 0, server = 0;
    ASSERT_NO_FATAL_FAILURE(connect_recorded(l, s, &client, &server));
    HelloFlood flood(l.port, flood_hello(), true);
    std::atomic<uint64_t> &sent = flood.sent;
    ASSERT_TRUE(eventually([&] { return listener_drops(l.id).cookies_sent >= 1000; }));
    ASSERT_NO_FATAL_FAILURE(transfer_in_rounds(client, rec));
    const MeskUdpDrops during = listener_drops(l.id);
    flood.stop();
    EXPECT_GT(during.cookies_sent + during.rate_limited, 1000u); // the flood went on all along

    int32_t late = 0, late_server = 0;
    ASSERT_NO_FATAL_FAILURE(connect_one_more(l, s, &late, &late_server));
    const MeskUdpDrops d = listener_drops(l.id);
    std::printf("forged-cookie flood | %llu HELLOs sent, %llu answered with a cookie, %llu beyond the limits, "
                "0 sessions kept\n",
                static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(d.cookies_sent),
                static_cast<unsigned long long>(d.rate_limited));
    for (int32_t sid : {client, server, late, late_server}) Mesk_Session_Close(sid);
}

} // namespace
