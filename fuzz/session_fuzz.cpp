// libFuzzer target: the parsers and checks a protected UDP session runs on
// what arrives from the network. The first byte picks a mode:
//
//   0  raw bytes through every parser (session header, a BUNDLE's
//      entries, plain handshakes, HELLO, COOKIE, WELCOME) and, for a
//      HELLO, the cookie check and the first handshake message as the
//      listener reads it;
//   1  a valid HELLO, then the input's byte edits: it must pass every check
//      when unchanged and fail one of them when changed at all;
//   2  a valid WELCOME answering a client's HELLO, edited likewise;
//   3  sealed datagrams of one session (its keys rotating), each edited
//      or replayed as the input says, opened in turn: a changed one never
//      opens, and none opens twice.
//
// A broken rule aborts, which libFuzzer reports as a crash with the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "secure_cookie.h"
#include "secure_seal.h"
#include "secure_wire.h"

using namespace mesk;

namespace {

constexpr uint8_t kPsk[kNoiseKeyBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint8_t kClientE[kNoiseDhBytes] = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0x7F};
constexpr uint8_t kListenerE[kNoiseDhBytes] = {0x51, 0x52, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0x40};
constexpr char kSource[] = {127, 0, 0, 1, 0x12, 0x34};
constexpr uint64_t kNonce = 0xF1F2F3F4F5F6F7F8ull;

void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "session fuzz: %s\n", what);
    std::abort();
}

std::span<const uint8_t> prologue(uint8_t buf[kSecurePrologueBytes]) {
    secure_prologue(kNonce, buf);
    return {buf, kSecurePrologueBytes};
}

const CookieJar &jar() {
    static CookieJar j = [] {
        CookieJar c;
        cookie_jar_init(c, 0);
        return c;
    }();
    return j;
}

// The listener's checks of a HELLO: form, cookie, first message.
bool listener_takes(std::span<const char> d) {
    SecureHello hello;
    if (!secure_get_hello(d, &hello)) return false;
    if (!cookie_check(jar(), {kSource, sizeof kSource}, hello.nonce, hello.cookie)) return false;
    NoiseHandshake hs;
    uint8_t pro[kSecurePrologueBytes], payload[kHelloPayloadBytes + 64];
    secure_prologue(hello.nonce, pro);
    noise_init(hs, false, {pro, sizeof pro}, kPsk, kListenerE);
    const bool ok = hello.noise.size() <= noise_message_bytes(sizeof payload) && noise_read_first(hs, hello.noise, payload);
    noise_wipe(hs);
    return ok;
}

// A BUNDLE's body: every entry lies inside it, one after the other, and
// the walk ends (at its end or at a bad entry) within one pass.
void walk_bundle(std::span<const char> d) {
    if (d.size() < kWireHeader) return;
    std::string copy(d.begin() + kWireHeader, d.end());
    const std::span<char> body(copy.data(), copy.size());
    size_t at = 0, covered = 0;
    BundleEntry e;
    BundleStep step;
    while ((step = wire_bundle_next(body, &at, &e)) == BundleStep::Entry) {
        require(e.bytes.data() == copy.data() + covered + kBundleEntryHeader, "entry not where the walk stood");
        require(e.bytes.size() >= MESK_MIN_DATAGRAM && e.bytes.size() <= MESK_MAX_DATAGRAM && e.channel <= 31,
                "entry out of bounds taken");
        covered += kBundleEntryHeader + e.bytes.size();
        require(at == covered && at <= body.size(), "walk beyond the body");
    }
    require(step == BundleStep::Malformed || at == body.size(), "walk ended before the body did");
}

void parse_everything(std::span<const char> d) {
    if (d.size() >= kWireHeader) (void)wire_get_header(d);
    walk_bundle(d);
    Handshake h;
    (void)wire_get_handshake(d, WireKind::Hello, &h);
    (void)wire_get_handshake(d, WireKind::Welcome, &h);
    CookieReply c;
    (void)secure_get_cookie(d, &c);
    SecureWelcome w;
    (void)secure_get_welcome(d, &w);
    (void)listener_takes(d);
}

// Applies up to 8 byte edits (position, xor); returns whether d changed.
bool edit(FuzzedDataProvider &in, std::string &d) {
    const std::string before = d;
    for (int n = in.ConsumeIntegralInRange(0, 8); n > 0 && !d.empty(); --n) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, d.size() - 1);
        d[at] = static_cast<char>(d[at] ^ in.ConsumeIntegral<uint8_t>());
    }
    if (in.ConsumeBool() && !d.empty()) d.resize(in.ConsumeIntegralInRange<size_t>(0, d.size() + 8), '\0');
    return d != before;
}

std::string valid_hello(NoiseHandshake &client) {
    std::string d(kSecureHelloSize, '\0');
    uint8_t cookie[kCookieBytes], pro[kSecurePrologueBytes];
    cookie_make(jar(), {kSource, sizeof kSource}, kNonce, cookie);
    noise_init(client, true, prologue(pro), kPsk, kClientE);
    const uint8_t version = 6;
    noise_write_first(client, {&version, 1}, secure_put_hello(d.data(), kNonce, cookie));
    return d;
}

void edited_hello(FuzzedDataProvider &in) {
    NoiseHandshake client;
    std::string d = valid_hello(client);
    const bool changed = edit(in, d);
    require(listener_takes(d) != changed, changed ? "an edited HELLO passed" : "a valid HELLO failed");
}

void edited_welcome(FuzzedDataProvider &in) {
    NoiseHandshake client, listener;
    const std::string hello = valid_hello(client);
    uint8_t pro[kSecurePrologueBytes], got[kHelloPayloadBytes];
    noise_init(listener, false, prologue(pro), kPsk, kListenerE);
    SecureHello h;
    require(secure_get_hello(hello, &h) && noise_read_first(listener, h.noise, got), "the HELLO did not open");
    std::string d(kSecureWelcomeSize, '\0');
    const uint8_t payload[kWelcomePayloadBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 6};
    require(noise_write_second(listener, payload, secure_put_welcome(d.data(), kNonce)), "no WELCOME");
    const bool changed = edit(in, d);
    SecureWelcome w;
    uint8_t out[kWelcomePayloadBytes];
    const bool taken = secure_get_welcome(d, &w) && w.nonce == kNonce && noise_read_second(client, w.noise, out);
    require(taken != changed, changed ? "an edited WELCOME opened" : "a valid WELCOME failed");
}

void sealed_stream(FuzzedDataProvider &in) {
    SealSender tx;
    SealReceiver rx;
    uint8_t key[kNoiseKeyBytes];
    std::memcpy(key, kPsk, sizeof key);
    uint64_t now_us = 0;
    seal_sender_init(tx, key, 1000, now_us);
    seal_receiver_init(rx, key);
    std::vector<std::string> sent;
    std::set<std::string> opened;
    const char header[kWireHeader] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
    while (in.remaining_bytes() > 0) {
        now_us += in.ConsumeIntegralInRange<uint64_t>(0, 3000); // keys rotate every 1000
        std::string d;
        if (!sent.empty() && in.ConsumeBool()) {
            d = sent[in.ConsumeIntegralInRange<size_t>(0, sent.size() - 1)];
        } else {
            const std::string body = in.ConsumeRandomLengthString(MESK_MAX_DATAGRAM);
            d.resize(kWireHeader + kSealOverheadBytes + body.size());
            d.resize(seal_datagram(tx, header, body, d.data(), now_us));
            sent.push_back(d);
        }
        const bool changed = edit(in, d);
        std::string plain(d.size() + 1, '\0');
        size_t size = 0;
        const OpenResult r = open_datagram(rx, d, plain.data(), &size);
        const bool fresh = !opened.count(d);
        if (r == OpenResult::Ok) {
            require(!changed && fresh, changed ? "an edited datagram opened" : "a datagram opened twice");
            require(size + kWireHeader + kSealOverheadBytes == d.size(), "wrong opened size");
            opened.insert(d);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
        const std::string d = in.ConsumeRemainingBytesAsString();
        parse_everything(d);
        break;
    }
    case 1: edited_hello(in); break;
    case 2: edited_welcome(in); break;
    default: sealed_stream(in); break;
    }
    return 0;
}
