// Sealed session datagrams: what a protected session sends after the
// handshake, and the checks of what it receives.
//
//   sealed datagram  header (9) | counter (8) | ciphertext | tag (16)
//
// The 17 bytes in front are the associated data (token, kind, channel and
// counter are authenticated, the body encrypted) and the counter is the
// nonce, so no two datagrams of one key share one. The counter's top 24
// bits are the key's epoch: epoch e seals with the session key rekeyed e
// times (the framework's Rekey). A sender moves to the next epoch when the
// time limit has passed (its counter jumps to the epoch's first value), or
// when 2^40 datagrams have gone under one key; the receiver follows on the
// first datagram of the new epoch that opens, and keeps the previous key
// for the stragglers, so neither side pauses.
//
// Each key has its replay window of 2048 counters: a counter seen before,
// or older than the window, is dropped; the window moves only for a
// datagram that opened.
//
// Threads: a SealSender is shared by the session's writers (its mutex);
// a SealReceiver belongs to the endpoint's receive thread.
#ifndef MESK_SECURE_SEAL_H
#define MESK_SECURE_SEAL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "secure_noise.h"
#include "udp_wire.h"

namespace mesk {

constexpr size_t kSealHeaderBytes = 9; // the session header in front of the counter
constexpr size_t kSealCounterBytes = 8;
constexpr size_t kSealOverheadBytes = kSealCounterBytes + kNoiseTagBytes;
static_assert(kSealOverheadBytes == kWireSealOverhead && kSealHeaderBytes == kWireHeader);
constexpr unsigned kSealEpochShift = 40;
// How far ahead of its current key a receiver follows a sender.
constexpr uint64_t kSealMaxEpochSkip = 8;
constexpr size_t kReplayWindowPkts = 2048;
constexpr uint64_t kSealDefaultRekeyUs = 120ull * 1000 * 1000;

struct ReplayWindow {
    uint64_t top = 0; // one beyond the highest counter accepted
    // One word more than the window, so that the word the newest counter
    // falls in never overwrites a counter still inside the window.
    uint64_t seen[kReplayWindowPkts / 64 + 1] = {};
};

enum class ReplayVerdict { Fresh, Replayed, TooOld };

ReplayVerdict replay_check(const ReplayWindow &w, uint64_t counter);
// Marks an authenticated counter as seen (after replay_check said Fresh).
void replay_accept(ReplayWindow &w, uint64_t counter);

struct SealSender {
    std::mutex mu; // guards the rest
    uint8_t key[kNoiseKeyBytes] = {};
    uint64_t epoch = 0;
    uint64_t next_counter = 0;
    uint64_t epoch_started_us = 0;
    uint64_t rekey_after_us = kSealDefaultRekeyUs;
};

struct SealKeySlot {
    uint8_t key[kNoiseKeyBytes] = {};
    uint64_t epoch = 0;
    bool valid = false;
    ReplayWindow window;
};

struct SealReceiver {
    SealKeySlot cur, prev;
};

enum class OpenResult { Ok, Malformed, Unauthenticated, Replayed, Stale };

void seal_sender_init(SealSender &s, const uint8_t key[kNoiseKeyBytes], uint64_t rekey_after_us, uint64_t now_us);
void seal_receiver_init(SealReceiver &r, const uint8_t key[kNoiseKeyBytes]);
// Seals header (9 bytes) and body into out (9 + 8 + body + 16 bytes);
// returns the size, or 0 when the counters have run out.
size_t seal_datagram(SealSender &s, std::span<const char> header, std::span<const char> body, char *out,
                     uint64_t now_us);
// The same where d holds the header and, kSealCounterBytes after it, the
// body (body_bytes): sealed where it lies.
size_t seal_datagram_in_place(SealSender &s, char *d, size_t body_bytes, uint64_t now_us);
// The same in two steps, so that the cipher can run on another thread:
// seal_number takes d's counter (in the order datagrams are to leave),
// writes it after the header and gives the key it seals with (false when
// the counters have run out); seal_numbered_in_place then seals d where it
// lies and returns its size. The caller wipes the key.
bool seal_number(SealSender &s, char *d, uint64_t now_us, uint64_t *counter, uint8_t key[kNoiseKeyBytes]);
size_t seal_numbered_in_place(const uint8_t key[kNoiseKeyBytes], uint64_t counter, char *d, size_t body_bytes);
// Opens a sealed datagram into plain (its size - 33 bytes) and sets
// *plain_size. plain may be where the sealed body lies (in place), but no
// other place inside d.
OpenResult open_datagram(SealReceiver &r, std::span<const char> d, char *plain, size_t *plain_size);

// The same in two steps, so that the costly one can run on another thread:
// seal_open_body checks the tag and decrypts the body in place (after the
// 17 bytes in front) with the key seal_key_of gave, and touches nothing
// else; open_datagram_opened then decides in arrival order, as
// open_datagram would, with `opened` for the tag (the plain body lies
// after the counter). seal_key_of gives null (open_datagram then) unless
// the receiver holds the key of d's epoch now, and sets *counter.
const uint8_t *seal_key_of(const SealReceiver &r, std::span<const char> d, uint64_t *counter);
bool seal_open_body(const uint8_t key[kNoiseKeyBytes], uint64_t counter, std::span<char> d);
OpenResult open_datagram_opened(SealReceiver &r, std::span<const char> d, bool opened, size_t *plain_size);

} // namespace mesk

#endif
