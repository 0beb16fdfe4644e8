// Sealing with the counter nonce, the epochs of the keys and the replay
// windows.
#include "secure_seal.h"

#include <sodium.h>

#include <cstring>

namespace mesk {
namespace {

constexpr uint64_t kWords = kReplayWindowPkts / 64 + 1;
constexpr uint64_t kEpochPkts = uint64_t{1} << kSealEpochShift;
// The framework keeps nonce 2^64-1 for Rekey: the last epoch ends before it.
constexpr uint64_t kLastCounter = UINT64_MAX - 1;
constexpr size_t kAdBytes = kSealHeaderBytes + kSealCounterBytes;

bool bit(const ReplayWindow &w, uint64_t n) { return w.seen[(n / 64) % kWords] >> (n % 64) & 1; }

uint64_t counter_of(std::span<const char> d) {
    uint64_t v = 0;
    for (size_t i = 0; i < kSealCounterBytes; ++i)
        v |= uint64_t{static_cast<uint8_t>(d[kSealHeaderBytes + i])} << (8 * i);
    return v;
}

std::span<const uint8_t> bytes(std::span<const char> s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Moves the sender to the next epoch's key and first counter.
void next_epoch(SealSender &s, uint64_t now_us) {
    noise_rekey(s.key);
    ++s.epoch;
    s.next_counter = s.epoch << kSealEpochShift;
    s.epoch_started_us = now_us;
}

// The slot whose key opens `epoch`: cur, prev, or a candidate rekeyed ahead
// of cur (left in *ahead). Null when the epoch is out of reach.
SealKeySlot *slot_for(SealReceiver &r, uint64_t epoch, SealKeySlot *ahead) {
    if (epoch == r.cur.epoch) return &r.cur;
    if (r.prev.valid && epoch == r.prev.epoch) return &r.prev;
    if (epoch < r.cur.epoch || epoch - r.cur.epoch > kSealMaxEpochSkip) return nullptr;
    std::memcpy(ahead->key, r.cur.key, kNoiseKeyBytes);
    for (uint64_t e = r.cur.epoch; e < epoch; ++e) noise_rekey(ahead->key);
    ahead->epoch = epoch;
    ahead->valid = true;
    ahead->window = ReplayWindow{};
    return ahead;
}

// Size and counter: Ok, Malformed or Unauthenticated (a counter no sender uses).
OpenResult check_front(std::span<const char> d, uint64_t *counter) {
    if (d.size() < kAdBytes + kNoiseTagBytes) return OpenResult::Malformed;
    *counter = counter_of(d);
    return *counter > kLastCounter ? OpenResult::Unauthenticated : OpenResult::Ok;
}

// The key's window for the counter: Ok (fresh), Replayed or Stale (also
// when no key opens its epoch).
OpenResult check_window(const SealKeySlot *slot, uint64_t counter) {
    if (!slot) return OpenResult::Stale;
    switch (replay_check(slot->window, counter)) {
    case ReplayVerdict::Fresh: return OpenResult::Ok;
    case ReplayVerdict::Replayed: return OpenResult::Replayed;
    case ReplayVerdict::TooOld: return OpenResult::Stale;
    }
    return OpenResult::Stale;
}

// The next counter and the key it seals with (after a rotation that is
// due); false when the counters have run out.
bool take_counter(SealSender &s, uint64_t now_us, uint64_t *counter, uint8_t key[kNoiseKeyBytes]) {
    std::lock_guard lock(s.mu);
    const bool epoch_full = (s.next_counter + 1) % kEpochPkts == 0;
    if (epoch_full || now_us - s.epoch_started_us >= s.rekey_after_us) next_epoch(s, now_us);
    if (s.next_counter >= kLastCounter) return false;
    *counter = s.next_counter++;
    std::memcpy(key, s.key, kNoiseKeyBytes);
    return true;
}

// The cipher over a numbered datagram: d holds the header and counter,
// the sealed body goes after them (body may be that very place: the cipher
// works in place).
size_t seal_numbered(const uint8_t key[kNoiseKeyBytes], uint64_t counter, char *d, const char *body,
                     size_t body_bytes) {
    noise_encrypt(key, counter, bytes({d, kAdBytes}), bytes({body, body_bytes}), reinterpret_cast<uint8_t *>(d + kAdBytes));
    return kAdBytes + body_bytes + kNoiseTagBytes;
}

// d holds the header; the counter goes after it and the sealed body after
// that.
size_t seal_body(SealSender &s, char *d, const char *body, size_t body_bytes, uint64_t now_us) {
    uint64_t counter = 0;
    uint8_t key[kNoiseKeyBytes];
    if (!seal_number(s, d, now_us, &counter, key)) return 0;
    const size_t sealed = seal_numbered(key, counter, d, body, body_bytes);
    sodium_memzero(key, sizeof key);
    return sealed;
}

} // namespace

ReplayVerdict replay_check(const ReplayWindow &w, uint64_t counter) {
    if (counter >= w.top) return ReplayVerdict::Fresh;
    if (w.top - counter > kReplayWindowPkts) return ReplayVerdict::TooOld;
    return bit(w, counter) ? ReplayVerdict::Replayed : ReplayVerdict::Fresh;
}

void replay_accept(ReplayWindow &w, uint64_t counter) {
    if (counter >= w.top) {
        // Clear the words the window moves past; all of them after a jump.
        const uint64_t last_word = w.top == 0 ? 0 : (w.top - 1) / 64, to_word = counter / 64;
        if (to_word - last_word >= kWords) std::memset(w.seen, 0, sizeof w.seen);
        else
            for (uint64_t i = last_word + 1; i <= to_word; ++i) w.seen[i % kWords] = 0;
        w.top = counter + 1;
    }
    w.seen[(counter / 64) % kWords] |= uint64_t{1} << (counter % 64);
}

void seal_sender_init(SealSender &s, const uint8_t key[kNoiseKeyBytes], uint64_t rekey_after_us, uint64_t now_us) {
    secure_init();
    std::lock_guard lock(s.mu);
    std::memcpy(s.key, key, kNoiseKeyBytes);
    s.epoch = 0;
    s.next_counter = 0;
    s.epoch_started_us = now_us;
    s.rekey_after_us = rekey_after_us ? rekey_after_us : kSealDefaultRekeyUs;
}

void seal_receiver_init(SealReceiver &r, const uint8_t key[kNoiseKeyBytes]) {
    secure_init();
    r = SealReceiver{};
    std::memcpy(r.cur.key, key, kNoiseKeyBytes);
    r.cur.valid = true;
}

size_t seal_datagram(SealSender &s, std::span<const char> header, std::span<const char> body, char *out,
                     uint64_t now_us) {
    std::memcpy(out, header.data(), kSealHeaderBytes);
    return seal_body(s, out, body.data(), body.size(), now_us);
}

size_t seal_datagram_in_place(SealSender &s, char *d, size_t body_bytes, uint64_t now_us) {
    return seal_body(s, d, d + kAdBytes, body_bytes, now_us);
}

bool seal_number(SealSender &s, char *d, uint64_t now_us, uint64_t *counter, uint8_t key[kNoiseKeyBytes]) {
    if (!take_counter(s, now_us, counter, key)) return false;
    for (size_t i = 0; i < kSealCounterBytes; ++i) d[kSealHeaderBytes + i] = static_cast<char>(*counter >> (8 * i));
    return true;
}

size_t seal_numbered_in_place(const uint8_t key[kNoiseKeyBytes], uint64_t counter, char *d, size_t body_bytes) {
    return seal_numbered(key, counter, d, d + kAdBytes, body_bytes);
}

OpenResult open_datagram(SealReceiver &r, std::span<const char> d, char *plain, size_t *plain_size) {
    uint64_t counter = 0;
    if (OpenResult bad = check_front(d, &counter); bad != OpenResult::Ok) return bad;
    SealKeySlot ahead;
    SealKeySlot *slot = slot_for(r, counter >> kSealEpochShift, &ahead);
    if (OpenResult v = check_window(slot, counter); v != OpenResult::Ok) return v;
    if (!noise_decrypt(slot->key, counter, bytes(d.first(kAdBytes)), bytes(d.subspan(kAdBytes)),
                       reinterpret_cast<uint8_t *>(plain)))
        return OpenResult::Unauthenticated;
    replay_accept(slot->window, counter);
    if (slot == &ahead) {
        r.prev = r.cur;
        r.cur = ahead;
    }
    sodium_memzero(ahead.key, sizeof ahead.key);
    *plain_size = d.size() - kAdBytes - kNoiseTagBytes;
    return OpenResult::Ok;
}

const uint8_t *seal_key_of(const SealReceiver &r, std::span<const char> d, uint64_t *counter) {
    if (check_front(d, counter) != OpenResult::Ok) return nullptr;
    const uint64_t epoch = *counter >> kSealEpochShift;
    if (epoch == r.cur.epoch) return r.cur.key;
    if (r.prev.valid && epoch == r.prev.epoch) return r.prev.key;
    return nullptr;
}

bool seal_open_body(const uint8_t key[kNoiseKeyBytes], uint64_t counter, std::span<char> d) {
    auto *body = reinterpret_cast<uint8_t *>(d.data() + kAdBytes);
    return noise_decrypt(key, counter, bytes(d.first(kAdBytes)), {body, d.size() - kAdBytes}, body);
}

OpenResult open_datagram_opened(SealReceiver &r, std::span<const char> d, bool opened, size_t *plain_size) {
    const uint64_t counter = counter_of(d), epoch = counter >> kSealEpochShift;
    SealKeySlot *slot = epoch == r.cur.epoch                      ? &r.cur
                        : r.prev.valid && epoch == r.prev.epoch ? &r.prev
                                                                : nullptr;
    if (OpenResult v = check_window(slot, counter); v != OpenResult::Ok) return v;
    if (!opened) return OpenResult::Unauthenticated;
    replay_accept(slot->window, counter);
    *plain_size = d.size() - kAdBytes - kNoiseTagBytes;
    return OpenResult::Ok;
}

} // namespace mesk
