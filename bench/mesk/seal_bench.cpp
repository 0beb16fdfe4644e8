// Cost of the protection layer per datagram: sealing and opening a session
// datagram (ChaCha20-Poly1305, counter nonce, replay window), and what the
// listener spends on a HELLO without a cookie (one HMAC) and with one (the
// handshake's two X25519 operations and hashing).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "secure_cookie.h"
#include "secure_seal.h"
#include "secure_wire.h"

using namespace mesk;

namespace {

constexpr uint8_t kKey[kNoiseKeyBytes] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr char kHeader[kWireHeader] = {1, 2, 3, 4, 5, 6, 7, 8, 0};

void BM_SealDatagram(benchmark::State &state) {
    SealSender tx;
    seal_sender_init(tx, kKey, 0, 0);
    std::vector<char> body(static_cast<size_t>(state.range(0)), 'x'), out(body.size() + 64);
    for (auto _ : state) benchmark::DoNotOptimize(seal_datagram(tx, kHeader, body, out.data(), 1));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealDatagram)->Arg(64)->Arg(990)->Arg(1300);

void BM_OpenDatagram(benchmark::State &state) {
    SealSender tx;
    SealReceiver rx;
    seal_sender_init(tx, kKey, 0, 0);
    seal_receiver_init(rx, kKey);
    std::vector<char> body(static_cast<size_t>(state.range(0)), 'x'), d(body.size() + 64), plain(d.size());
    size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t n = seal_datagram(tx, kHeader, body, d.data(), 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(open_datagram(rx, {d.data(), n}, plain.data(), &size));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenDatagram)->Arg(990)->Arg(1300);

void BM_CookieForAHello(benchmark::State &state) {
    CookieJar jar;
    cookie_jar_init(jar, 0);
    const char source[6] = {127, 0, 0, 1, 1, 2};
    uint8_t cookie[kCookieBytes];
    uint64_t nonce = 0;
    for (auto _ : state) {
        cookie_make(jar, {source, sizeof source}, ++nonce, cookie);
        benchmark::DoNotOptimize(cookie);
    }
}
BENCHMARK(BM_CookieForAHello);

void BM_ListenerHandshake(benchmark::State &state) {
    uint8_t pro[kSecurePrologueBytes], msg1[noise_message_bytes(1)], msg2[noise_message_bytes(9)], got[16];
    secure_prologue(1, pro);
    const uint8_t version = 6, payload[9] = {};
    for (auto _ : state) {
        state.PauseTiming();
        NoiseHandshake i, r;
        noise_init(i, true, {pro, sizeof pro}, kKey);
        noise_write_first(i, {&version, 1}, msg1);
        state.ResumeTiming();
        noise_init(r, false, {pro, sizeof pro}, kKey);
        benchmark::DoNotOptimize(noise_read_first(r, {msg1, sizeof msg1}, got));
        benchmark::DoNotOptimize(noise_write_second(r, payload, msg2));
        NoiseSessionKeys keys;
        noise_split(r, &keys);
    }
}
BENCHMARK(BM_ListenerHandshake);

} // namespace
