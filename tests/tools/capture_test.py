#!/usr/bin/env python3
"""The Wireshark dissector (tools/wireshark/sorv.lua) under tshark, and the
stand-in's capture tap.

  table     hand-built datagrams of every session kind (a protected
            session's handshakes and sealed datagrams too) and packet type,
            each field checked in tshark's output; malformed ones each get
            their expert info, well-formed ones none
  capture   a short lossy transfer over loopback UDP recorded by the tap
            (capture_run): every datagram decodes without a malformed mark
            but the one crafted malformed datagram, and the counts by type
            and direction match the channels' statistics

Skipped (exit 77) when tshark is not installed.

usage: capture_test.py DISSECTOR table
       capture_test.py DISSECTOR capture CAPTURE_RUN
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
BOUND_S = 120
PORT = 7231  # the dissector's port preference
TOKEN = 0x1122334455667788
SEALED_TOKEN = 0x0BADC0FFEE0DDF00
SORV_MAGIC = 0xF1C2975A
MESK_MAGIC = 0x55534B4D


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


# --- datagrams, written out apart from the dissector ---------------------

def mesk(token, kind, channel, body=b""):
    return struct.pack("<QB", token, kind << 5 | channel) + body


def sorv(ptype, length=0, lo=0, hi=0, tx=0, conn=0, payload=b"", magic=SORV_MAGIC, version=5, reserved=0):
    return struct.pack("<IBBHIIBBH", magic, ptype, version, length, lo, hi, tx, conn, reserved) + payload


def sack_payload(ranges, count=None):
    body = struct.pack("<Ii", 0, len(ranges) if count is None else count)
    for (s_lo, s_hi, e_lo, e_hi) in ranges:
        body += struct.pack("<IIII", s_lo, s_hi, e_lo, e_hi)
    return body + bytes(72 - len(body))


def data(channel, packet, token=TOKEN):
    return mesk(token, 0, channel, packet)


def handshake(kind, version, nonce, token=None, magic=MESK_MAGIC):
    body = struct.pack("<IBQ", magic, version, nonce)
    if token is not None:
        body += struct.pack("<Q", token)
    return mesk(0, kind, 0, body)


# --- pcap of raw IPv4 packets ---------------------------------------------

def ip_udp(payload, sport, dport):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                       bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2])) + udp


def write_pcap(path, datagrams):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, (d, sport, dport) in enumerate(datagrams):
            frame = ip_udp(d, sport, dport)
            f.write(struct.pack("<IIII", 1000 + i, 0, len(frame), len(frame)) + frame)


# --- tshark -----------------------------------------------------------------

def tshark(dissector, capture, fields, extra=()):
    args = ["tshark", "-r", capture, "-X", "lua_script:" + dissector, *extra, "-T", "fields",
            "-E", "occurrence=a", "-E", "aggregator=|", "-E", "separator=\t"]
    for f in fields:
        args += ["-e", f]
    done = subprocess.run(args, capture_output=True, timeout=BOUND_S)
    if done.returncode != 0:
        fail("tshark: exit %d: %s" % (done.returncode, done.stderr.decode()))
    rows = []
    for line in done.stdout.decode().splitlines():
        rows.append(dict(zip(fields, line.split("\t"))))
    return rows


H = "0x%016x"
# (name, datagram, fields expected, expert texts expected, malformed)
# A datagram goes to the dissector's port when "port" is in its name
# (the heuristic only takes what has the right magic or a known token); the
# protected session's ("secure") come from another port.
CASES = [
    ("mesk HELLO", handshake(6, 6, 0xABC), {"mesk.kind": "6", "mesk.token": H % 0, "mesk.magic": "0x55534b4d",
                                            "mesk.version": "6", "mesk.nonce": H % 0xABC}, [], False),
    ("mesk WELCOME", handshake(7, 6, 0xABC, TOKEN), {"mesk.kind": "7", "mesk.welcome_token": H % TOKEN,
                                                     "mesk.nonce": H % 0xABC}, [], False),
    ("mesk KEEPALIVE", mesk(TOKEN, 1, 0), {"mesk.kind": "1", "mesk.token": H % TOKEN, "mesk.session": "0"}, [], False),
    ("mesk CLOSE", mesk(TOKEN, 2, 0), {"mesk.kind": "2", "mesk.channel": "0"}, [], False),
    ("mesk KEEPALIVE saying what it takes", mesk(TOKEN, 1, 1), {"mesk.kind": "1", "mesk.features": "0x01"}, [], False),
    ("mesk BUNDLE", mesk(TOKEN, 1, 1, struct.pack("<BH", 3, 20) + sorv(70, lo=7, conn=4) +
                         struct.pack("<BH", 5, 20) + sorv(66, lo=8, conn=4)),
     {"mesk.bundle.channel": "3|5", "mesk.bundle.size": "20|20", "sorv.type": "70|66", "sorv.channel": "3|5"},
     [], False),
    ("sorv HELLO", data(1, sorv(1, conn=7)), {"mesk.kind": "0", "mesk.channel": "1", "sorv.channel": "1",
                                              "sorv.type": "1", "sorv.version": "5", "sorv.length": "0",
                                              "sorv.conn_id": "7", "sorv.transmissions": "0", "sorv.seq": "0",
                                              "sorv.flags.reply": "0"}, [], False),
    ("sorv DATA", data(3, sorv(2, 5, lo=41, tx=1, conn=9, payload=b"hello")),
     {"sorv.type": "2", "sorv.length": "5", "sorv.seq_lo": "41", "sorv.seq_hi": "0", "sorv.seq": "41",
      "sorv.transmissions": "1", "sorv.conn_id": "9", "sorv.payload": b"hello".hex(), "sorv.channel": "3",
      "sorv.flags.retransmission": "0", "sorv.magic": "0xf1c2975a", "sorv.reserved": "0x0000"}, [], False),
    ("sorv DATA retransmitted, second word", data(3, sorv(2, 1, lo=2, hi=1, tx=3, conn=9, payload=b"x")),
     {"sorv.seq_hi": "1", "sorv.seq": str(0xF0000001 + 2), "sorv.transmissions": "3",
      "sorv.flags.retransmission": "1"}, ["Retransmission: transmission 3"], False),
    ("sorv FIN", data(3, sorv(3, lo=0xFFFFFFFF, hi=0xFFFFFFFF, tx=2, conn=9)),
     {"sorv.type": "3", "sorv.seq_lo": "4294967295", "sorv.seq_hi": "4294967295", "sorv.seq": "",
      "sorv.flags.fin_seq": "1", "sorv.flags.retransmission": "1"}, ["Retransmission: transmission 2"], False),
    ("sorv RESET", data(3, sorv(4, conn=9)), {"sorv.type": "4", "sorv.flags.ack": "0"}, [], False),
    ("sorv URGENT", data(3, sorv(16, 3, lo=42, tx=1, conn=9, payload=b"urg")),
     {"sorv.type": "16", "sorv.length": "3", "sorv.payload": b"urg".hex()}, [], False),
    ("sorv ABORT", data(3, sorv(32, conn=9)), {"sorv.type": "32"}, [], False),
    ("sorv HELLO_ACK", data(1, sorv(65, conn=7)), {"sorv.type": "65", "sorv.conn_id": "7",
                                                   "sorv.flags.reply": "1", "sorv.flags.ack": "1"}, [], False),
    ("sorv DATA_ACK", data(3, sorv(66, lo=41, tx=3, conn=4)), {"sorv.type": "66", "sorv.seq": "41",
                                                              "sorv.transmissions": "3",
                                                              "sorv.flags.retransmission": "0"}, [], False),
    ("sorv FIN_ACK", data(3, sorv(67, lo=0xFFFFFFFF, hi=0xFFFFFFFF, conn=4)),
     {"sorv.type": "67", "sorv.flags.fin_seq": "1"}, [], False),
    ("sorv SACK", data(3, sorv(69, 72, lo=40, tx=1, conn=4, payload=sack_payload([(44, 0, 47, 0), (50, 0, 50, 0)]))),
     {"sorv.type": "69", "sorv.length": "72", "sorv.seq": "40", "sorv.sack.reserved": "0x00000000",
      "sorv.sack.range_count": "2", "sorv.sack.start": "44|50", "sorv.sack.end": "47|50",
      "sorv.sack.start_lo": "44|50", "sorv.sack.end_hi": "0|0"}, [], False),
    ("sorv CUM_ACK", data(3, sorv(70, lo=7, hi=2, tx=1, conn=4)),
     {"sorv.type": "70", "sorv.cum_ack": str(2 * 0xF0000001 + 7), "sorv.flags.ack": "1"}, [], False),
    ("sorv URGENT_ACK", data(3, sorv(80, lo=42, tx=1, conn=4)), {"sorv.type": "80", "sorv.seq": "42"}, [], False),
    ("sorv ABORT_ACK", data(3, sorv(96, conn=4)), {"sorv.type": "96"}, [], False),
    ("sorv EXIT", data(3, sorv(112, conn=4)), {"sorv.type": "112"}, [], False),
    # Malformed, each with its expert info.
    ("wrong channel magic, known session", data(3, sorv(2, 1, magic=0x12345678, payload=b"x")),
     {"sorv.magic": "0x12345678"}, ["Wrong magic 0x12345678"], True),
    ("length beyond the datagram", data(3, sorv(2, 400, lo=1, tx=1, payload=b"abcd")),
     {"sorv.length": "400"}, ["Length 400 beyond the 4 bytes after the header"], True),
    ("DATA above the largest payload", data(3, sorv(2, 1281, payload=bytes(1281))),
     {"sorv.length": "1281"}, ["Length 1281: a DATA carries 1 to 1280 bytes", "Body of 1301 bytes: at most 1300"],
     True),
    ("SACK range backwards", data(3, sorv(69, 72, payload=sack_payload([(9, 0, 4, 0)]))),
     {"sorv.sack.start": "9", "sorv.sack.end": "4"}, ["SACK range out of order: start 9 after end 4"], True),
    ("SACK ranges overlapping", data(3, sorv(69, 72, payload=sack_payload([(4, 0, 9, 0), (8, 0, 12, 0)]))),
     {"sorv.sack.range_count": "2"}, ["SACK range out of order: start 8 not after the previous range's end 9"], True),
    ("SACK range count beyond the payload", data(3, sorv(69, 72, payload=sack_payload([(4, 0, 9, 0)], count=9))),
     {"sorv.sack.range_count": "9", "sorv.sack.start": "4|0|0|0"},
     ["SACK range count 9 beyond the 4 ranges the payload holds"], True),
    ("channel packet shorter than its header", data(3, sorv(2)[:12]), {"sorv.channel": "3"},
     ["12 bytes: shorter than the 20-byte header"], True),
    ("handshake with a wrong magic, port", handshake(6, 6, 1, magic=0x11111111),
     {"mesk.magic": "0x11111111"}, ["Wrong handshake magic 0x11111111"], True),
    ("KEEPALIVE with a body, port", mesk(TOKEN, 1, 0, b"zz"), {"mesk.kind": "1"},
     ["KEEPALIVE with 2 body bytes on channel 0"], True),
    ("BUNDLE entry beyond the datagram", mesk(TOKEN, 1, 1, struct.pack("<BH", 3, 400) + sorv(70)),
     {"mesk.bundle.size": "400"}, ["Bundle entry of 400 bytes on channel 3"], True),
    # A protected session, between other ports: its handshakes, then sealed
    # datagrams, and one as the capture tap records it (opened).
    ("secure HELLO", mesk(0, 3, 0, struct.pack("<IBQ", MESK_MAGIC, 1, 0xBEEF) + bytes(range(16)) + bytes(49)),
     {"mesk.kind": "3", "mesk.wire_version": "1", "mesk.nonce": H % 0xBEEF, "mesk.cookie": bytes(range(16)).hex(),
      "mesk.sealed": ""}, [], False),
    ("secure COOKIE", mesk(0, 4, 0, struct.pack("<IQ", MESK_MAGIC, 0xBEEF) + bytes(range(16, 32))),
     {"mesk.kind": "4", "mesk.cookie": bytes(range(16, 32)).hex()}, [], False),
    ("secure WELCOME", mesk(0, 5, 0, struct.pack("<IQ", MESK_MAGIC, 0xBEEF) + bytes(57)),
     {"mesk.kind": "5", "mesk.nonce": H % 0xBEEF}, [], False),
    ("secure sealed DATA", mesk(SEALED_TOKEN, 0, 3, struct.pack("<Q", 5 << 40 | 77) + bytes(30) + bytes([7] * 16)),
     {"mesk.sealed": "1", "mesk.counter": str(5 << 40 | 77), "mesk.epoch": "5", "mesk.tag": "07" * 16,
      "sorv.type": ""}, ["Sealed: the rest is encrypted"], False),
    ("secure sealed KEEPALIVE", mesk(SEALED_TOKEN, 1, 0, struct.pack("<Q", 78) + bytes(16)),
     {"mesk.kind": "1", "mesk.sealed": "1", "mesk.counter": "78"}, ["Sealed: the rest is encrypted"], False),
    ("secure DATA as the tap records it", mesk(SEALED_TOKEN, 0, 3, sorv(2, 1, lo=3, tx=1, payload=b"z")),
     {"mesk.sealed": "", "sorv.type": "2", "sorv.seq": "3"}, [], False),
    ("secure SECURE_HELLO of the wrong size", mesk(0, 3, 0, struct.pack("<IBQ", MESK_MAGIC, 1, 1)),
     {"mesk.kind": "3"}, ["SECURE_HELLO of 22 bytes: 87 expected"], True),
]


def check_table(dissector):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "table.pcap")
        write_pcap(path, [(c[1], 40001 if c[0].startswith("secure") else 40000, PORT if "port" in c[0] else 50000)
                          for c in CASES])
        fields = sorted({f for c in CASES for f in c[2]} | {"_ws.expert.message", "_ws.malformed", "mesk.kind"})
        rows = tshark(dissector, path, fields)
    if len(rows) != len(CASES):
        fail("%d frames dissected, %d built" % (len(rows), len(CASES)))
    problems = []
    for (name, _, want, experts, malformed), row in zip(CASES, rows):
        for field, value in want.items():
            if row.get(field, "") != value:
                problems.append("%s: %s is %r, %r expected" % (name, field, row.get(field), value))
        messages = row.get("_ws.expert.message", "")
        for text in experts:
            if text not in messages:
                problems.append("%s: expert info %r missing (got %r)" % (name, text, messages))
        if not experts and messages:
            problems.append("%s: unexpected expert info %r" % (name, messages))
        if bool(row.get("_ws.malformed")) != malformed or "Lua Error" in messages:
            problems.append("%s: malformed mark %r, %s expected" % (name, row.get("_ws.malformed"), malformed))
    if problems:
        fail("\n  ".join(problems))
    print("%d datagrams dissected as built" % len(CASES))


# --- the tap's capture of a lossy transfer ------------------------------------

ACK_TYPES = {66: "data_ack", 70: "cum_ack", 69: "sack", 80: "urgent_ack", 67: "fin_ack", 65: "hello_ack",
             96: "abort_ack"}


def count_outbound(rows, port_of_side):
    """Counts of each side's outbound frames: DATA/URGENT first and later
    transmissions, acknowledgements by kind (session channel 3 only)."""
    counts = {side: {"data_packets_sent": 0, "data_packets_retransmitted": 0, "acks_sent": {}} for side in port_of_side}
    for r in rows:
        if r["frame.packet_flags_direction"] != "0x00000002" or r["sorv.channel"] != "3":
            continue
        side = next(s for s, p in port_of_side.items() if r["udp.srcport"] == str(p))
        c, t = counts[side], int(r["sorv.type"])
        if t in (2, 16):
            c["data_packets_sent" if r["sorv.transmissions"] == "1" else "data_packets_retransmitted"] += 1
        elif t in ACK_TYPES:
            c["acks_sent"][ACK_TYPES[t]] = c["acks_sent"].get(ACK_TYPES[t], 0) + 1
    return counts


def within(name, got, before, after, problems):
    if not before <= got <= after:
        problems.append("%s: %d in the capture, %d..%d in the statistics" % (name, got, before, after))


def check_capture(dissector, capture_run):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.pcapng")
        done = subprocess.run([capture_run, path, str(2 << 20)], capture_output=True, timeout=BOUND_S)
        if done.returncode != 0:
            fail("capture_run: exit %d: %s" % (done.returncode, done.stderr.decode()))
        run = json.loads(done.stdout.decode())
        fields = ["frame.number", "frame.packet_flags_direction", "udp.srcport", "udp.dstport", "mesk.kind",
                  "sorv.channel", "sorv.type", "sorv.transmissions", "_ws.malformed", "_ws.expert.message"]
        rows = tshark(dissector, path, fields)
    if run["capture"]["dropped"] or run["capture"]["write_errors"] or run["capture"]["recorded"] != len(rows):
        fail("tap %r, %d frames read back" % (run["capture"], len(rows)))
    undecoded = [r for r in rows if not r["mesk.kind"]]
    malformed = [r for r in rows if r["_ws.malformed"] or "Lua Error" in r["_ws.expert.message"]]
    if undecoded:
        fail("%d frames not dissected as mesk, first %r" % (len(undecoded), undecoded[0]))
    if len(malformed) != 1 or "SACK range out of order" not in malformed[0]["_ws.expert.message"]:
        fail("malformed frames %r: only the crafted SACK expected" % malformed[:3])
    # The client's socket is the one that is not the listener's.
    listener = str(run["port"])
    client_port = next(r["udp.srcport"] for r in rows if r["frame.packet_flags_direction"] == "0x00000002"
                       and r["udp.srcport"] != listener)
    counts = count_outbound(rows, {"client": client_port, "server": listener})
    problems = []
    for side in ("client", "server"):
        before, after, got = run[side]["before"], run[side]["after"], counts[side]
        for key in ("data_packets_sent", "data_packets_retransmitted"):
            within("%s %s" % (side, key), got[key], before[key], after[key], problems)
        for kind in ACK_TYPES.values():
            within("%s acks_sent.%s" % (side, kind), got["acks_sent"].get(kind, 0), before["acks_sent"][kind],
                   after["acks_sent"][kind], problems)
    c = run["client"]["before"]
    if c["data_packets_retransmitted"] == 0 or run["server"]["before"]["acks_sent"]["cum_ack"] == 0:
        problems.append("a lossy run without retransmissions or CUM_ACKs: %r" % run)
    if problems:
        fail("\n  ".join(problems))
    print("%d frames: client %r, server %r" % (len(rows), counts["client"], counts["server"]))


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    if not shutil.which("tshark"):
        print("SKIP: tshark is not installed (Debian package tshark)")
        sys.exit(SKIP)
    dissector, case = sys.argv[1], sys.argv[2]
    if case == "table":
        check_table(dissector)
    elif case == "capture":
        check_capture(dissector, sys.argv[3])
    else:
        fail("unknown case " + case)


if __name__ == "__main__":
    main()
