#!/usr/bin/env python3
"""Known answers for the session handshake, computed without libsodium.

Writes noise_vectors.inc: a Noise_NNpsk0_25519_ChaChaPoly_SHA512 handshake
with fixed ephemeral keys, a fixed pre-shared key and prologue, its two
messages, the transport keys Split gives, one transport message and one
Rekey. X25519 (RFC 7748), ChaCha20 and Poly1305 (RFC 8439) are written
out here from their definitions; SHA-512 and HMAC come from Python's
standard library. Run it from this directory after a change of the
handshake:  python3 make_noise_vectors.py > noise_vectors.inc
"""
import hashlib
import hmac
import struct

P = 2**255 - 19


def x25519(k, u):
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    k = int.from_bytes(k, "little")
    x1 = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        kt = (k >> t) & 1
        swap ^= kt
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = kt
        a, b = (x2 + z2) % P, (x2 - z2) % P
        aa, bb = a * a % P, b * b % P
        e = (aa - bb) % P
        c, d = (x3 + z3) % P, (x3 - z3) % P
        da, cb = d * a % P, c * b % P
        x3, z3 = (da + cb) ** 2 % P, x1 * (da - cb) ** 2 % P
        x2, z2 = aa * bb % P, e * (aa + 121665 * e) % P
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P - 2, P) % P).to_bytes(32, "little")


def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def chacha_block(key, counter, nonce):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce))
    w = list(s)
    for _ in range(10):
        quarter(w, 0, 4, 8, 12); quarter(w, 1, 5, 9, 13); quarter(w, 2, 6, 10, 14); quarter(w, 3, 7, 11, 15)
        quarter(w, 0, 5, 10, 15); quarter(w, 1, 6, 11, 12); quarter(w, 2, 7, 8, 13); quarter(w, 3, 4, 9, 14)
    return struct.pack("<16I", *[(a + b) & 0xFFFFFFFF for a, b in zip(w, s)])


def chacha20(key, counter, nonce, data):
    out = bytearray()
    for i in range(0, len(data), 64):
        block = chacha_block(key, counter + i // 64, nonce)
        out += bytes(x ^ y for x, y in zip(data[i:i + 64], block))
    return bytes(out)


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    acc = 0
    for i in range(0, len(msg), 16):
        block = msg[i:i + 16] + b"\x01"
        acc = (acc + int.from_bytes(block, "little")) * r % (2**130 - 5)
    return ((acc + s) % 2**128).to_bytes(16, "little")


def pad16(b):
    return b"\x00" * (-len(b) % 16)


def aead_encrypt(key, n, ad, plain):
    nonce = b"\x00" * 4 + struct.pack("<Q", n)
    otk = chacha_block(key, 0, nonce)[:32]
    ct = chacha20(key, 1, nonce, plain)
    mac_data = ad + pad16(ad) + ct + pad16(ct) + struct.pack("<QQ", len(ad), len(ct))
    return ct + poly1305(otk, mac_data)


def hkdf(ck, ikm, n):
    temp = hmac.new(ck, ikm, hashlib.sha512).digest()
    outs, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac.new(temp, prev + bytes([i]), hashlib.sha512).digest()
        outs.append(prev)
    return outs


class Symmetric:
    def __init__(self, name, prologue):
        self.h = name.ljust(64, b"\x00")
        self.ck = self.h
        self.k = None
        self.mix_hash(prologue)

    def mix_hash(self, data):
        self.h = hashlib.sha512(self.h + data).digest()

    def mix_key(self, ikm):
        self.ck, k = hkdf(self.ck, ikm, 2)
        self.k = k[:32]

    def mix_key_and_hash(self, ikm):
        self.ck, th, k = hkdf(self.ck, ikm, 3)
        self.mix_hash(th)
        self.k = k[:32]

    def encrypt_and_hash(self, plain):
        ct = aead_encrypt(self.k, 0, self.h, plain)
        self.mix_hash(ct)
        return ct

    def split(self):
        k1, k2 = hkdf(self.ck, b"", 2)
        return k1[:32], k2[:32]


def handshake(psk, prologue, ie, re, payload1, payload2):
    name = b"Noise_NNpsk0_25519_ChaChaPoly_SHA512"
    base = (9).to_bytes(32, "little")
    ie_pub, re_pub = x25519(ie, base), x25519(re, base)
    i, r = Symmetric(name, prologue), Symmetric(name, prologue)
    # -> psk, e
    i.mix_key_and_hash(psk)
    i.mix_hash(ie_pub); i.mix_key(ie_pub)
    msg1 = ie_pub + i.encrypt_and_hash(payload1)
    r.mix_key_and_hash(psk)
    r.mix_hash(ie_pub); r.mix_key(ie_pub)
    assert r.encrypt_and_hash(payload1) == msg1[32:]  # same state, same bytes
    # <- e, ee
    r.mix_hash(re_pub); r.mix_key(re_pub)
    r.mix_key(x25519(re, ie_pub))
    msg2 = re_pub + r.encrypt_and_hash(payload2)
    i.mix_hash(re_pub); i.mix_key(re_pub)
    i.mix_key(x25519(ie, re_pub))
    i.encrypt_and_hash(payload2)
    assert i.h == r.h and i.ck == r.ck
    return msg1, msg2, i.split()


def rekey(k):
    return aead_encrypt(k, 2**64 - 1, b"", b"\x00" * 32)[:32]


def c_array(name, data):
    body = ", ".join("0x%02x" % b for b in data)
    return "constexpr uint8_t %s[] = {%s};" % (name, body)


def main():
    # RFC 7748's own test: the scalar multiplication is the one meant.
    assert x25519(bytes.fromhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                  bytes.fromhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")) == \
        bytes.fromhex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552")
    # RFC 8439 2.8.2: the AEAD is the one meant.
    key = bytes(range(0x80, 0xA0))
    nonce_tail = bytes.fromhex("4041424344454647")
    ad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    plain = b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."
    nonce = bytes.fromhex("07000000") + nonce_tail
    otk = chacha_block(key, 0, nonce)[:32]
    ct = chacha20(key, 1, nonce, plain)
    tag = poly1305(otk, ad + pad16(ad) + ct + pad16(ct) + struct.pack("<QQ", len(ad), len(ct)))
    assert tag.hex() == "1ae10b594f09e26a7e902ecbd0600691"

    psk = bytes(range(0x20, 0x40))
    prologue = b"mesk-udp-test"
    ie = bytes(range(1, 33))
    re = bytes(range(0x41, 0x61))
    payload1, payload2 = b"\x06", bytes.fromhex("f1f2f3f4f5f6f7f806")
    msg1, msg2, (k1, k2) = handshake(psk, prologue, ie, re, payload1, payload2)
    transport = aead_encrypt(k1, 5, b"header", b"session bytes")
    print("// Made by make_noise_vectors.py; do not edit.")
    for name, data in [("kPsk", psk), ("kPrologue", prologue), ("kInitiatorEphemeral", ie),
                       ("kResponderEphemeral", re), ("kPayload1", payload1), ("kPayload2", payload2),
                       ("kMessage1", msg1), ("kMessage2", msg2), ("kInitiatorToResponder", k1),
                       ("kResponderToInitiator", k2), ("kTransportNonce5", transport),
                       ("kRekeyed", rekey(k1))]:
        print(c_array(name, data))


main()
