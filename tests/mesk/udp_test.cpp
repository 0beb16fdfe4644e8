// UDP sessions over loopback: delivery, several sessions on one listener, the
// handshake and data frames byte for byte against a scripted peer, drops of
// bad datagrams, close, break, liveness and impairments.
#include <gtest/gtest.h>

#include <set>

#include "udp_test_support.h"

using namespace mesk_test;

namespace {

// The two writes use both ends of the accepted size range, 20 and 1300 bytes, and both ends of the
// channel range, 0 and 31. The size limits are checked again at the end, where 19 bytes is
// refused.
TEST(Udp, ConnectAcceptAndDeliverBothWays) {
    Recorder rec;
    Listener l;
    Connected c(l);
    // Both sessions listen on both channels, so a message that surfaced on the wrong side or the
    // wrong channel would be recorded and would break the comparison below.
    for (uint8_t ch : {0, 31}) {
        register_recorder(c.client, ch);
        register_recorder(c.server, ch);
    }
    ASSERT_EQ(write(c.client, numbered(1, 20), 0), 20);
    ASSERT_EQ(write(c.server, numbered(2, 1300), 31), 1300);
    ASSERT_TRUE(rec.wait_receipts(2));
    // The two directions are independent and may arrive in either order, so the receipts are
    // compared as a set of session, channel and bytes.
    std::set<std::tuple<int32_t, int, std::string>> got;
    for (const Received &r : rec.snapshot()) got.insert({r.sid, r.channel, r.bytes});
    EXPECT_EQ(got, (std::set<std::tuple<int32_t, int, std::string>>{{c.server, 0, numbered(1, 20)},
                                                                     {c.client, 31, numbered(2, 1300)}}));
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(c.client), MESK_DEFAULT_PROTOCOL_VERSION);
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(c.server), MESK_DEFAULT_PROTOCOL_VERSION);
    MeskSessionInfo info{};
    // The caller fills in size before the call; the rest of the struct starts zeroed.
    info.size = MESK_SESSION_INFO_SIZE;
    ASSERT_EQ(Mesk_Session_Check_Ex(c.server, &info), 0);
    EXPECT_EQ(info.backend, uint32_t{MESK_BACKEND_UDP});
    // The counters are per session and per direction: the server took in the 20-byte message and
    // wrote the 1300-byte one, so each count is 1.
    EXPECT_EQ(info.received.delivered, 1u);
    EXPECT_EQ(info.sent.written, 1u);
    EXPECT_EQ(write(c.client, numbered(3, 19), 0), MESK_ERR_BAD_SIZE);
    // A UDP session is not accepted as a pair, so this call must fail and leave the closing to the
    // destructor of Connected.
    EXPECT_EQ(Mesk_Pair_Destroy(c.client), MESK_ERR_BAD_ARG);
}

TEST(Udp, SeveralSessionsOnOneListenerStayApart) {
    Recorder rec;
    Listener l;
    constexpr int kClients = 3;
    int32_t client[kClients], server[kClients];
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(Mesk_Udp_Connect_Ex("localhost", l.port, kTimeoutMs, unprotected(), &client[i]), 0);
        // Each connect is accepted before the next one starts, which is what makes server[i] the
        // other end of client[i].
        ASSERT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, &server[i]), 0);
        register_recorder(client[i], 1);
        register_recorder(server[i], 1);
    }
    for (int i = 0; i < kClients; ++i) {
        // Clients send 0, 1, 2 and servers send 100, 101, 102. With all six numbers different, a
        // message that reached the wrong session changes the set of pairs below.
        ASSERT_GT(write(client[i], numbered(i), 1), 0);
        ASSERT_GT(write(server[i], numbered(100 + i), 1), 0);
    }
    ASSERT_TRUE(rec.wait_receipts(2 * kClients));
    std::set<std::pair<int32_t, uint32_t>> got;
    for (const Received &r : rec.snapshot()) got.insert({r.sid, index_of(r.bytes)});
    std::set<std::pair<int32_t, uint32_t>> want;
    for (int i = 0; i < kClients; ++i) {
        want.insert({server[i], uint32_t(i)});
        want.insert({client[i], uint32_t(100 + i)});
    }
    EXPECT_EQ(got, want);
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(Mesk_Session_Close(client[i]), 0);
}

TEST(Udp, ClientHandshakeAndFramesByteForByte) {
    Recorder rec;
    RawPeer server;
    int32_t sid = 0;
    // Starts at a value other than 0, so that the check after the join cannot pass unless the call
    // stored its result.
    int32_t rc = 1;
    // Connect blocks until a WELCOME arrives, so it runs on its own thread while this one plays
    // the server. rc and sid belong to that thread until the join.
    std::thread connect([&] { rc = Mesk_Udp_Connect_Ex("127.0.0.1", server.port, kTimeoutMs, unprotected(), &sid); });
    uint16_t client_port = 0;
    auto h = server.receive(&client_port);
    ASSERT_TRUE(h.has_value());
    // 9 + 4 + 1 + 8 = 22 bytes: the header, then the magic at offset 9, the version at 13 and the
    // nonce at 14.
    ASSERT_EQ(h->size(), kHeader + 4 + 1 + 8);
    // The header carries token 0 because the server has yet to hand one out, and its last byte is
    // 6 << 5 = 0xC0. The client offers version 6.
    EXPECT_EQ(h->substr(0, kHeader + 5), frame(0, kHello, 0) + kMagic + std::string(1, char(6)));
    const uint64_t nonce = get64(*h, kHeader + 5);
    // All eight bytes differ, so a swapped byte order would show: on the wire the token reads F1,
    // F2 and so on up to F8.
    const uint64_t token = 0xF8F7F6F5F4F3F2F1ull;
    server.send(client_port, welcome(4, nonce ^ 1, token)); // not our nonce: ignored
    server.send(client_port, welcome(4, nonce, token));
    connect.join();
    ASSERT_EQ(rc, 0);
    // The server answered 4 to the offered 6, and the session reports what the server said.
    EXPECT_EQ(Mesk_Get_Remote_ProtocolVersion(sid), 4);
    register_recorder(sid, 5);

    const std::string payload = numbered(9, 24);
    ASSERT_EQ(write(sid, payload, 5), 24);
    auto d = server.receive();
    ASSERT_TRUE(d.has_value());
    // The kind and the channel share one byte: 0 << 5 | 5 = 5. The whole datagram is 8 + 1 + 24 =
    // 33 bytes.
    EXPECT_EQ(*d, le64(token) + std::string(1, char(kData << 5 | 5)) + payload);

    server.send(client_port, frame(token, kData, 5, numbered(10, 30)));
    ASSERT_TRUE(rec.wait_receipts(1));
    EXPECT_EQ(rec.snapshot()[0].bytes, numbered(10, 30));
    MeskUdpDrops drops{};
    ASSERT_EQ(Mesk_Udp_Session_Drops(sid, &drops), 0);
    EXPECT_EQ(drops.stray, 1u); // the WELCOME with the wrong nonce

    ASSERT_EQ(Mesk_Session_Close(sid), 0);
    auto closing = server.receive();
    ASSERT_TRUE(closing.has_value());
    // A close is a bare header: the session's token, the byte 2 << 5 = 0x40 and no body.
    EXPECT_EQ(*closing, frame(token, kClose, 0));
    EXPECT_EQ(Mesk_Check_Session_Status(sid), MESK_ERR_UNKNOWN_SESSION);
}

TEST(Udp, BadDatagramsAreDroppedAndCountedNeverDelivered) {
    Recorder rec;
    Listener l;
    HandshakenRaw peer(l);
    RawPeer other;
    register_recorder(peer.sid, 0);
    // Each row names the sender, the datagram and the one counter that must move. The sender
    // matters as much as the bytes: the right token counts as spoofed when it comes from another
    // address. The pointer to member lets a single loop read a different counter for each row.
    const struct {
        const char *name;
        const RawPeer *from;
        std::string bytes;
        uint64_t MeskUdpDrops::*counter;
    } cases[] = {
        {"unknown token, unknown address", &other, frame(peer.token ^ 0xFF, kData, 0, numbered(1)), &MeskUdpDrops::stray},
        {"wrong token from the peer", &peer.raw, frame(peer.token + 1, kData, 0, numbered(2)), &MeskUdpDrops::spoofed},
        {"right token, other address", &other, frame(peer.token, kData, 0, numbered(3)), &MeskUdpDrops::spoofed},
        {"shorter than the header", &peer.raw, le64(peer.token).substr(0, 5), &MeskUdpDrops::truncated},
        {"data below 20 bytes", &peer.raw, frame(peer.token, kData, 0, std::string(19, 'x')), &MeskUdpDrops::truncated},
        {"data above 1300 bytes", &peer.raw, frame(peer.token, kData, 0, std::string(1301, 'x')), &MeskUdpDrops::oversized},
        {"far above", &other, std::string(4000, 'x'), &MeskUdpDrops::oversized},
        {"keep-alive with a body", &peer.raw, frame(peer.token, kKeepAlive, 0, "x"), &MeskUdpDrops::malformed},
        {"unknown kind", &peer.raw, frame(peer.token, Kind(4), 0, numbered(4)), &MeskUdpDrops::malformed},
        {"hello without the magic", &other, frame(0, kHello, 0, "XXXX" + std::string(1, char(6)) + le64(5)), &MeskUdpDrops::malformed},
        {"welcome sent to a listener", &other, welcome(6, 1, 2), &MeskUdpDrops::malformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Counters accumulate over the rows, so each row is judged by its own increase. The member
        // access through c.counter applies to the struct that listener_drops returns.
        const uint64_t before = listener_drops(l.id).*c.counter;
        c.from->send(l.port, c.bytes);
        // The listener handles the datagram in its own time, so the counter is polled instead of
        // being read once.
        EXPECT_TRUE(eventually([&] { return listener_drops(l.id).*c.counter == before + 1; }));
    }
    // The format itself is accepted, so the refusals above are the checks'.
    peer.raw.send(l.port, frame(peer.token, kData, 0, numbered(5)));
    ASSERT_TRUE(rec.wait_receipts(1));
    // Leaves a moment for a wrongly delivered datagram to turn up before the exact count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rec.snapshot().size(), 1u);
    EXPECT_EQ(rec.snapshot()[0].bytes, numbered(5));

    // A repeated HELLO gets the same WELCOME and no second session.
    peer.raw.send(l.port, hello(6, 0x0102030405060708ull));
    // The HELLO above repeats the nonce that HandshakenRaw used by default, from the same socket.
    // The token in the answer sits after the header, magic, version and nonce, at 9 + 13 = 22.
    auto again = peer.raw.receive();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(get64(*again, kHeader + 13), peer.token);
    int32_t extra = 0;
    // A second session would be waiting to be accepted here, so the short wait has to run out.
    EXPECT_EQ(Mesk_Udp_Accept(l.id, 20, &extra), MESK_ERR_TIMEOUT);
}

// Answers a request on channel 0 with three short replies, written from the
// receive callback so that they leave together.
void reply_three(int32_t sid, uint8_t channel, char *buf, int32_t size, int32_t status) {
    // Status notices, such as the one for a broken session, come through receive callbacks too, so
    // anything with a non-zero status or no buffer is skipped. The size check guards the four
    // bytes read next.
    if (!buf || status != 0 || size < 4 || channel != 0) return;
    const uint32_t at = index_of(std::string(buf, 4));
    // Request 10 is answered with messages 11, 12 and 13 of 21, 22 and 23 bytes, so both the order
    // and the boundaries of the replies can be checked.
    for (uint32_t k = 1; k <= 3; ++k) write(sid, numbered(at + k, 20 + k), 0);
}

std::string entry(uint8_t channel, const std::string &bytes) {
    // One byte of channel, two bytes of length with the low one first, then the payload. A length
    // of 1274 is 0x04FA and is written as FA 04.
    return std::string(1, char(channel)) + std::string(1, char(bytes.size() & 0xFF)) +
           std::string(1, char(bytes.size() >> 8)) + bytes;
}

// The next datagram that is not a plain keep-alive (a listener's answer to
// a KEEPALIVE saying what the peer takes is one).
std::optional<std::string> next_not_idle(const RawPeer &raw) {
    for (;;) {
        // The filter in receive is switched off because it looks at the kind alone and would also
        // swallow a bare keep-alive on channel 1, which the bundle test waits for.
        auto d = raw.receive(nullptr, false);
        // Compares the datagram with its own first eight bytes plus 0x20, so the token does not
        // matter. A timeout is returned as well, which ends the loop.
        if (!d || *d != d->substr(0, 8) + std::string(1, char(kKeepAlive << 5))) return d;
    }
}

// Until the peer says it takes bundles, replies leave one DATA each; after,
// a burst leaves as one BUNDLE; a BUNDLE that arrives is delivered entry by
// entry, in order, up to the first bad entry.
TEST(Udp, BundlesGoOnlyToAPeerThatTakesThemByteForByte) {
    Recorder rec;
    Listener l;
    HandshakenRaw peer(l);
    // Requests on channel 0 go to the replier and channel 3 goes to the recorder, so the receipt
    // counts further down are not disturbed by the requests.
    ASSERT_EQ(Mesk_Session_Set_Channel_RcvCb(peer.sid, 0, reply_three, kAccess), 0);
    register_recorder(peer.sid, 3);
    const std::string data_head = le64(peer.token) + std::string(1, char(kData << 5));

    peer.raw.send(l.port, frame(peer.token, kData, 0, numbered(10, 30)));
    for (uint32_t k = 1; k <= 3; ++k) {
        auto d = next_not_idle(peer.raw);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(*d, data_head + numbered(10 + k, 20 + k));
    }

    // A bare keep-alive on channel 1 is how a peer says it takes bundles. Waiting for the answer
    // before the next request makes sure the listener has handled it.
    peer.raw.send(l.port, frame(peer.token, kKeepAlive, 1));
    auto said = next_not_idle(peer.raw);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, frame(peer.token, kKeepAlive, 1));
    peer.raw.send(l.port, frame(peer.token, kData, 0, numbered(20, 30)));
    auto bundle = next_not_idle(peer.raw);
    ASSERT_TRUE(bundle.has_value());
    // A bundle uses the keep-alive kind on channel 1 with a body. Here that is 9 + (3 + 21) + (3 +
    // 22) + (3 + 23) = 84 bytes in one datagram.
    EXPECT_EQ(*bundle, frame(peer.token, kKeepAlive, 1, entry(0, numbered(21, 21)) + entry(0, numbered(22, 22)) +
                                                          entry(0, numbered(23, 23))));

    // Entries ahead of the first bad one still count as delivered. In the cut-short row the second
    // entry announces 40 bytes but only 27 follow its header, so one message arrives. The first
    // row fills the body to (3 + 20) + (3 + 1274) = 1300 bytes.
    const struct {
        const char *name;
        std::string body;
        uint32_t delivered; // of the entries numbered from 100 on channel 3
        bool malformed;
    } cases[] = {
        {"two entries", entry(3, numbered(100, 20)) + entry(3, numbered(101, 1274)), 2, false},
        {"an entry cut short", entry(3, numbered(100, 40)) + entry(3, numbered(101, 40)).substr(0, 30), 1, true},
        {"entry header cut", entry(3, numbered(100, 40)) + std::string(2, '\3'), 1, true},
        {"entry below 20 bytes", entry(3, numbered(100, 19)) + entry(3, numbered(101, 20)), 0, true},
        {"entry above 1300 bytes", entry(3, numbered(100, 1301)), 0, true},
        {"channel above 31", entry(3, numbered(100, 20)) + entry(32, numbered(101, 20)), 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder keeps the receipts of earlier rows, so this row's messages start at index
        // base.
        const size_t base = rec.snapshot().size();
        const uint64_t malformed = listener_drops(l.id).malformed;
        peer.raw.send(l.port, frame(peer.token, kKeepAlive, 1, c.body));
        // A marker after it: once it is here, the bundle has been handled.
        peer.raw.send(l.port, frame(peer.token, kData, 3, numbered(999, 20)));
        // The extra one is the marker.
        ASSERT_TRUE(rec.wait_receipts(base + c.delivered + 1));
        const std::vector<Received> got = rec.snapshot();
        ASSERT_EQ(got.size(), base + c.delivered + 1);
        for (uint32_t i = 0; i < c.delivered; ++i) EXPECT_EQ(index_of(got[base + i].bytes), 100 + i);
        EXPECT_EQ(index_of(got.back().bytes), 999u);
        // The bool adds 0 or 1: a bad bundle is counted once, however many of its entries were
        // lost. No polling is needed, since the marker has already arrived.
        EXPECT_EQ(listener_drops(l.id).malformed, malformed + c.malformed);
    }
    const uint64_t malformed = listener_drops(l.id).malformed;
    peer.raw.send(l.port, frame(peer.token, kKeepAlive, 2, entry(3, numbered(100, 20)))); // a body on channel 2
    // No marker follows this datagram, so the counter has to be polled.
    EXPECT_TRUE(eventually([&] { return listener_drops(l.id).malformed == malformed + 1; }));
}

TEST(Udp, CloseAndBreakReachThePeer) {
    Recorder rec;
    Listener l;
    for (bool by_close : {true, false}) {
        SCOPED_TRACE(by_close ? "close" : "break");
        Connected c(l);
        register_recorder(c.server, 0);
        // The recorder outlives both rounds; this count is the index at which the current round's
        // notice will land.
        const size_t before = rec.snapshot().size();
        ASSERT_EQ(by_close ? Mesk_Session_Close(c.client) : Mesk_Session_Break(c.client), 0);
        // Locally the two differ: a closed session's id is forgotten, while a broken one is still
        // known and reports that it is broken. The peer sees the same broken state in both cases.
        EXPECT_EQ(Mesk_Check_Session_Status(c.client), by_close ? MESK_ERR_UNKNOWN_SESSION : MESK_ERR_BROKEN);
        // The news travels as a datagram, so the peer's state changes a little later.
        ASSERT_TRUE(eventually([&] { return Mesk_Check_Session_Status(c.server) == MESK_ERR_BROKEN; }));
        ASSERT_TRUE(rec.wait_receipts(before + 1));
        const Received notice = rec.snapshot()[before];
        EXPECT_EQ(notice.sid, c.server);
        EXPECT_EQ(notice.status, MESK_ERR_BROKEN);
        EXPECT_EQ(write(c.server, numbered(1), 0), MESK_ERR_BROKEN);
    }
}

TEST(Udp, ClosingTheListenerEndsItsSessions) {
    int32_t client = 0, server = 0;
    {
        Listener l;
        ASSERT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", l.port, kTimeoutMs, unprotected(), &client), 0);
        ASSERT_EQ(Mesk_Udp_Accept(l.id, kTimeoutMs, &server), 0);
        // Closed by hand while the helper is still in scope. Its destructor closes the same id
        // again and ignores the result.
        ASSERT_EQ(Mesk_Udp_Close_Listener(l.id), 0);
        EXPECT_EQ(Mesk_Udp_Accept(l.id, 10, &server), MESK_ERR_UNKNOWN_LISTENER);
        EXPECT_EQ(Mesk_Udp_Listener_Port(l.id), MESK_ERR_UNKNOWN_LISTENER);
    }
    // The listener's own session is gone as soon as the close returns, but the client has to hear
    // of it over the socket and is therefore polled. The client's id stays known as broken until
    // it is closed.
    EXPECT_EQ(Mesk_Check_Session_Status(server), MESK_ERR_UNKNOWN_SESSION);
    EXPECT_TRUE(eventually([&] { return Mesk_Check_Session_Status(client) == MESK_ERR_BROKEN; }));
    EXPECT_EQ(Mesk_Session_Close(client), 0);
}

// The liveness setting is process-wide; each test runs in its own process.
TEST(Udp, ASilentPeerBreaksTheSessionAndKeepAlivesPreventIt) {
    Recorder rec;
    // Set before any session opens, so the short limit holds for the whole life of both kinds of
    // peer below.
    ASSERT_EQ(Mesk_Udp_Set_Liveness(150), 0);
    EXPECT_EQ(Mesk_Udp_Set_Liveness(5), MESK_ERR_BAD_ARG);
    Listener l;
    Connected live(l);
    // This peer sends its HELLO and then nothing more, while both ends of the live pair are real
    // sessions that send keep-alives by themselves.
    HandshakenRaw silent(l);
    register_recorder(silent.sid, 0);
    // The recorder is attached to the silent session alone, and that peer sends no data, so the
    // first receipt has to be the notice of the break.
    ASSERT_TRUE(rec.wait_receipts(1));
    EXPECT_EQ(rec.snapshot()[0].sid, silent.sid);
    EXPECT_EQ(rec.snapshot()[0].status, MESK_ERR_BROKEN);
    EXPECT_EQ(Mesk_Check_Session_Status(silent.sid), MESK_ERR_BROKEN);
    // The raw peer heard the session's keep-alives before it broke.
    auto keepalive = silent.raw.receive(nullptr, false);
    ASSERT_TRUE(keepalive.has_value());
    EXPECT_EQ(*keepalive, frame(silent.token, kKeepAlive, 0));
    // The idle real pair stays open across two liveness periods: the
    // client's socket has taken nine more keep-alives, eight intervals of a
    // quarter liveness apart, without the session breaking.
    MeskUdpBatches heard{};
    ASSERT_EQ(Mesk_Udp_Session_Batches(live.client, &heard), 0);
    const uint64_t since = heard.received;
    EXPECT_TRUE(eventually([&] {
        Mesk_Udp_Session_Batches(live.client, &heard);
        // A broken session also ends the wait, so a failure shows at once in the status checks
        // below instead of after the full polling time.
        return heard.received >= since + 9 || Mesk_Check_Session_Status(live.client) != 0;
    }));
    EXPECT_EQ(Mesk_Check_Session_Status(live.client), 0);
    EXPECT_EQ(Mesk_Check_Session_Status(live.server), 0);
}

TEST(Udp, ConnectTimesOutWhenNobodyAnswers) {
    // Bound but never read, so the HELLO reaches an existing port and simply gets no answer.
    RawPeer mute;
    int32_t sid = 0;
    EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", mute.port, 120, unprotected(), &sid), MESK_ERR_TIMEOUT);
    // The .invalid domain is reserved and does not resolve, so this fails on the name lookup and
    // not on the timeout.
    EXPECT_EQ(Mesk_Udp_Connect_Ex("no-such-host.invalid", 1, 120, unprotected(), &sid), MESK_ERR_SOCKET);
    EXPECT_EQ(Mesk_Udp_Connect_Ex(nullptr, 1, 120, unprotected(), &sid), MESK_ERR_BAD_ARG);
    int32_t id = 0;
    EXPECT_EQ(Mesk_Udp_Listen_Ex("not-an-address", 0, unprotected(), &id), MESK_ERR_SOCKET);
}

// Nothing opens a UDP session without a choice: a key, or unprotected asked for.
TEST(Udp, ASessionWithoutAKeyIsRefusedUnlessAskedUnprotected) {
    int32_t id = 0, sid = 0;
    EXPECT_EQ(Mesk_Udp_Listen(nullptr, 0, &id), MESK_ERR_NO_KEY);
    EXPECT_EQ(Mesk_Udp_Connect("127.0.0.1", 1, 120, &sid), MESK_ERR_NO_KEY);
    // Zeroed settings count as no choice at all and are refused like the calls that take no
    // settings.
    MeskUdpSettings s{};
    EXPECT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, &s, &id), MESK_ERR_NO_KEY);
    EXPECT_EQ(Mesk_Udp_Connect_Ex("127.0.0.1", 1, 120, &s, &sid), MESK_ERR_NO_KEY);
    // A value that is not one of the choices is a bad argument, which is kept apart from the
    // missing key.
    s.protection = 3;
    EXPECT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, &s, &id), MESK_ERR_BAD_ARG);
    s.protection = MESK_UDP_PROTECTED;
    // Protection may not be available in every build or on every machine, so the expected result
    // is asked for at run time. A listener exists, and needs closing, only when the answer is yes.
    const int32_t want = Mesk_Udp_Protection_Available() ? 0 : MESK_ERR_UNSUPPORTED;
    EXPECT_EQ(Mesk_Udp_Listen_Ex(nullptr, 0, &s, &id), want);
    if (want == 0) {
        EXPECT_EQ(Mesk_Udp_Close_Listener(id), 0);
    }
}

TEST(Udp, ImpairmentsApplyToUdpData) {
    Recorder rec;
    Listener l;
    Connected c(l);
    register_recorder(c.server, 0);
    MeskImpairment imp{};
    // Parts per million: 200000 is a loss of one in five and 50000 a duplicate in one of twenty.
    imp.loss_ppm = 200000;
    imp.duplicate_ppm = 50000;
    imp.seed = 17;
    ASSERT_EQ(Mesk_Session_Set_Impairment(c.client, &imp), 0);
    for (uint32_t i = 0; i < 500; ++i) ASSERT_GT(write(c.client, numbered(i), 0), 0);
    const MeskCounters sent = counters(c.client);
    EXPECT_EQ(sent.written, 500u);
    // 500 writes at 20 percent give 100 expected losses with a standard deviation of about 9, so
    // the margin of 30 is more than three deviations wide.
    EXPECT_NEAR(double(sent.dropped_loss), 100.0, 30.0);
    // Uses the counted losses and duplicates, not the expected ones. With 100 lost and 20
    // duplicated, 420 receipts would arrive.
    ASSERT_TRUE(rec.wait_receipts(500 - sent.dropped_loss + sent.duplicated));
    std::set<uint32_t> distinct;
    for (const Received &r : rec.snapshot()) distinct.insert(index_of(r.bytes));
    // Duplicates collapse in the set, so with the same numbers 400 different messages would
    // remain. Every message that was not counted as lost must have arrived.
    EXPECT_EQ(distinct.size(), 500 - sent.dropped_loss);
}

} // namespace
