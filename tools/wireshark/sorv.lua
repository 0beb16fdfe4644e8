-- Wireshark dissector for Sorv: the stand-in session library's UDP datagrams
-- (protocol "mesk") and the channel packet each data datagram carries
-- (protocol "sorv").
--
--   mesk   token (u64) | kind << 5 | session channel (u8) | body
--          DATA: body = one channel packet; KEEPALIVE, CLOSE: no body;
--          KEEPALIVE's channel bits: what the sender takes (1: bundles);
--          BUNDLE (KEEPALIVE, channel 1, a body): channel packets, each
--          channel (u8) | size (u16) | packet;
--          HELLO/WELCOME (token 0): magic "MKSU" | version | nonce [| token]
--          protected sessions: handshakes of kinds 3 to 5 (token 0, magic),
--          then every datagram sealed: header | counter (u64) | ciphertext | tag (16)
--   sorv   magic F1C2975A | type | version | length (u16) | seq lo, hi (u32
--          each) | transmissions | conn_id | reserved (2) | payload
--          (DATA, URGENT: bytes; SACK: reserved, range count, 4 ranges)
--
-- All integers little-endian. Datagrams are recognised on UDP by their magic
-- (a heuristic), on the "mesk" port preference (default 7231, sorvperf's),
-- and by a session token seen before, so a malformed datagram of a known
-- session is still dissected and marked. Once a protected handshake has
-- passed between two addresses, their datagrams with a token are shown as
-- sealed (header, counter and its key epoch, tag): what they carry needs the
-- capture tap, which records them opened. A session is one token; a channel's
-- conversation is one session and one session channel (sorv.stream), and
-- `sorv.channel == 3` keeps one session channel.
--
-- Install: copy this file into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/), or run it once with
-- `wireshark -X lua_script:sorv.lua` / `tshark -X lua_script:sorv.lua`.

local mesk = Proto("mesk", "Mesk UDP session")
local sorv = Proto("sorv", "Sorv channel")

local MESK_HEADER = 9
local MESK_MAX_BODY = 1300
local MESK_MIN_BODY = 20
local MESK_MAGIC = 0x55534B4D
local SORV_MAGIC = 0xF1C2975A
local SORV_HEADER = 20
local SORV_MAX_PAYLOAD = 1280
local SACK_PAYLOAD = 72
local SACK_MAX_RANGES = 4
local SEQ_LO_LAST = 0xF0000000
local ALL_ONES = 0xFFFFFFFF

local KIND_DATA, KIND_KEEPALIVE, KIND_CLOSE, KIND_HELLO, KIND_WELCOME = 0, 1, 2, 6, 7
local KIND_SECURE_HELLO, KIND_COOKIE, KIND_SECURE_WELCOME = 3, 4, 5
local kind_names = {
    [KIND_DATA] = "DATA", [KIND_KEEPALIVE] = "KEEPALIVE", [KIND_CLOSE] = "CLOSE",
    [KIND_HELLO] = "HELLO", [KIND_WELCOME] = "WELCOME",
    [KIND_SECURE_HELLO] = "SECURE_HELLO", [KIND_COOKIE] = "COOKIE", [KIND_SECURE_WELCOME] = "SECURE_WELCOME",
}
-- Protected handshakes: exact sizes (header, magic, fields, Noise message of
-- a 32-byte key, payload and 16-byte tag), and the sealed datagrams' extra bytes.
local secure_sizes = { [KIND_SECURE_HELLO] = 9 + 4 + 1 + 8 + 16 + 32 + 1 + 16, [KIND_COOKIE] = 9 + 4 + 8 + 16,
                       [KIND_SECURE_WELCOME] = 9 + 4 + 8 + 32 + 9 + 16 }
local SEAL_COUNTER, SEAL_TAG = 8, 16

local T = {
    HELLO = 1, DATA = 2, FIN = 3, RESET = 4, URGENT = 16, ABORT = 32, HELLO_ACK = 65, DATA_ACK = 66,
    FIN_ACK = 67, SACK = 69, CUM_ACK = 70, URGENT_ACK = 80, ABORT_ACK = 96, EXIT = 112,
}
local type_names = {}
for name, value in pairs(T) do type_names[value] = name end

-- mesk fields
local mf = {
    token = ProtoField.uint64("mesk.token", "Token", base.HEX),
    kind = ProtoField.uint8("mesk.kind", "Kind", base.DEC, kind_names, 0xE0),
    channel = ProtoField.uint8("mesk.channel", "Session channel", base.DEC, nil, 0x1F),
    session = ProtoField.uint32("mesk.session", "Session index", base.DEC),
    magic = ProtoField.uint32("mesk.magic", "Magic", base.HEX),
    version = ProtoField.uint8("mesk.version", "Session protocol version", base.DEC),
    nonce = ProtoField.uint64("mesk.nonce", "Nonce", base.HEX),
    new_token = ProtoField.uint64("mesk.welcome_token", "Session token", base.HEX),
    body = ProtoField.bytes("mesk.body", "Body"),
    wire_version = ProtoField.uint8("mesk.wire_version", "Wire version", base.DEC),
    cookie = ProtoField.bytes("mesk.cookie", "Cookie"),
    noise = ProtoField.bytes("mesk.noise", "Handshake message (key, sealed payload)"),
    sealed = ProtoField.bool("mesk.sealed", "Sealed"),
    counter = ProtoField.uint64("mesk.counter", "Seal counter", base.DEC),
    epoch = ProtoField.uint32("mesk.epoch", "Key epoch", base.DEC),
    ciphertext = ProtoField.bytes("mesk.ciphertext", "Ciphertext"),
    tag = ProtoField.bytes("mesk.tag", "Tag"),
    features = ProtoField.uint8("mesk.features", "Takes", base.HEX, nil, 0x1F),
    entry_channel = ProtoField.uint8("mesk.bundle.channel", "Bundled packet's session channel", base.DEC),
    entry_size = ProtoField.uint16("mesk.bundle.size", "Bundled packet's size", base.DEC),
}
mesk.fields = { mf.token, mf.kind, mf.channel, mf.session, mf.magic, mf.version, mf.nonce, mf.new_token, mf.body,
                mf.wire_version, mf.cookie, mf.noise, mf.sealed, mf.counter, mf.epoch, mf.ciphertext, mf.tag,
                mf.features, mf.entry_channel, mf.entry_size }

local me = {
    bad_magic = ProtoExpert.new("mesk.bad_magic", "Wrong handshake magic", expert.group.MALFORMED, expert.severity.ERROR),
    bad_size = ProtoExpert.new("mesk.bad_size", "Wrong datagram size for its kind", expert.group.MALFORMED, expert.severity.ERROR),
    bad_token = ProtoExpert.new("mesk.bad_token", "Token of a handshake is not 0", expert.group.MALFORMED, expert.severity.ERROR),
    bad_control = ProtoExpert.new("mesk.bad_control", "Control datagram with a body or a channel", expert.group.MALFORMED, expert.severity.ERROR),
    unknown_kind = ProtoExpert.new("mesk.unknown_kind", "Kind not known to this dissector", expert.group.UNDECODED, expert.severity.WARN),
    sealed = ProtoExpert.new("mesk.sealed.expert", "Sealed datagram", expert.group.UNDECODED, expert.severity.NOTE),
}
mesk.experts = { me.bad_magic, me.bad_size, me.bad_token, me.bad_control, me.unknown_kind, me.sealed }

-- sorv fields
local sf = {
    magic = ProtoField.uint32("sorv.magic", "Magic", base.HEX),
    type = ProtoField.uint8("sorv.type", "Type", base.DEC, type_names),
    version = ProtoField.uint8("sorv.version", "Version", base.DEC),
    length = ProtoField.uint16("sorv.length", "Payload length", base.DEC),
    seq_lo = ProtoField.uint32("sorv.seq_lo", "Sequence number, low word", base.DEC),
    seq_hi = ProtoField.uint32("sorv.seq_hi", "Sequence number, high word", base.DEC),
    seq = ProtoField.uint64("sorv.seq", "Sequence number", base.DEC),
    transmissions = ProtoField.uint8("sorv.transmissions", "Transmissions", base.DEC),
    conn_id = ProtoField.uint8("sorv.conn_id", "Connection id", base.DEC),
    reserved = ProtoField.uint16("sorv.reserved", "Reserved", base.HEX),
    channel = ProtoField.uint8("sorv.channel", "Session channel", base.DEC),
    stream = ProtoField.uint32("sorv.stream", "Stream index (session and session channel)", base.DEC),
    flags = ProtoField.string("sorv.flags", "Flags"),
    reply = ProtoField.bool("sorv.flags.reply", "Reply"),
    ack = ProtoField.bool("sorv.flags.ack", "Acknowledgement"),
    retransmission = ProtoField.bool("sorv.flags.retransmission", "Retransmission"),
    fin_seq = ProtoField.bool("sorv.flags.fin_seq", "FIN sequence number (all ones)"),
    payload = ProtoField.bytes("sorv.payload", "Payload"),
    sack_reserved = ProtoField.uint32("sorv.sack.reserved", "Reserved", base.HEX),
    sack_count = ProtoField.int32("sorv.sack.range_count", "Range count", base.DEC),
    sack_range = ProtoField.string("sorv.sack.range", "Range"),
    sack_start = ProtoField.uint64("sorv.sack.start", "Start", base.DEC),
    sack_end = ProtoField.uint64("sorv.sack.end", "End", base.DEC),
    sack_start_lo = ProtoField.uint32("sorv.sack.start_lo", "Start, low word", base.DEC),
    sack_start_hi = ProtoField.uint32("sorv.sack.start_hi", "Start, high word", base.DEC),
    sack_end_lo = ProtoField.uint32("sorv.sack.end_lo", "End, low word", base.DEC),
    sack_end_hi = ProtoField.uint32("sorv.sack.end_hi", "End, high word", base.DEC),
    cum_ack = ProtoField.uint64("sorv.cum_ack", "Acknowledged up to", base.DEC),
}
local sorv_fields = {}
for _, f in pairs(sf) do sorv_fields[#sorv_fields + 1] = f end
sorv.fields = sorv_fields

local se = {
    bad_magic = ProtoExpert.new("sorv.bad_magic", "Wrong magic: not a channel packet", expert.group.MALFORMED, expert.severity.ERROR),
    truncated = ProtoExpert.new("sorv.truncated", "Shorter than the 20-byte header", expert.group.MALFORMED, expert.severity.ERROR),
    length_beyond = ProtoExpert.new("sorv.length_beyond", "Length beyond the datagram", expert.group.MALFORMED, expert.severity.ERROR),
    bad_length = ProtoExpert.new("sorv.bad_length", "Length not allowed for the type", expert.group.MALFORMED, expert.severity.ERROR),
    trailing = ProtoExpert.new("sorv.trailing", "Bytes after the packet", expert.group.PROTOCOL, expert.severity.WARN),
    unknown_type = ProtoExpert.new("sorv.unknown_type", "Unknown packet type", expert.group.PROTOCOL, expert.severity.WARN),
    sack_order = ProtoExpert.new("sorv.sack_order", "SACK range out of order", expert.group.MALFORMED, expert.severity.ERROR),
    sack_count = ProtoExpert.new("sorv.sack_count", "SACK range count beyond the payload", expert.group.MALFORMED, expert.severity.ERROR),
    retransmission = ProtoExpert.new("sorv.retransmission.expert", "Retransmission", expert.group.SEQUENCE, expert.severity.NOTE),
}
local sorv_experts = {}
for _, e in pairs(se) do sorv_experts[#sorv_experts + 1] = e end
sorv.experts = sorv_experts

mesk.prefs.port = Pref.uint("UDP port", 7231, "A UDP port always decoded as mesk (sorvperf's default)")

-- Sessions by token and streams by token and session channel, numbered in
-- the order they first appear. Filled on the first pass only.
local sessions, session_count = {}, 0
local streams, stream_count = {}, 0
-- Address pairs that a protected handshake has passed between.
local protected = {}

function mesk.init()
    sessions, session_count = {}, 0
    streams, stream_count = {}, 0
    protected = {}
end

-- The two ends of the datagram, in an order that does not depend on its direction.
local function address_pair(pinfo)
    local a = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local b = tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
    if a > b then a, b = b, a end
    return a .. "|" .. b
end

local function session_index(token_hex, learn)
    local i = sessions[token_hex]
    if i == nil and learn then
        i = session_count
        session_count = session_count + 1
        sessions[token_hex] = i
    end
    return i
end

local function stream_index(token_hex, channel)
    local key = token_hex .. "/" .. channel
    local i = streams[key]
    if i == nil then
        i = stream_count
        stream_count = stream_count + 1
        streams[key] = i
    end
    return i
end

-- The position of a sequence number in the order packets are numbered: lo
-- runs 0..0xF0000000 before hi moves on.
local function seq_ordinal(lo, hi)
    return UInt64(hi) * UInt64(SEQ_LO_LAST + 1) + UInt64(lo)
end

local function is_data(t) return t == T.DATA or t == T.URGENT end
local function is_ack(t)
    return t == T.DATA_ACK or t == T.CUM_ACK or t == T.SACK or t == T.URGENT_ACK or t == T.FIN_ACK or t == T.HELLO_ACK or t == T.ABORT_ACK
end

-- The payload length a type must carry: min, max.
local function allowed_length(t)
    if is_data(t) then return 1, SORV_MAX_PAYLOAD end
    if t == T.SACK then return SACK_PAYLOAD, SACK_PAYLOAD end
    return 0, 0
end

local function add_seq(tree, tvb, off, f_lo, f_hi, f_whole, label)
    local lo, hi = tvb(off, 4):le_uint(), tvb(off + 4, 4):le_uint()
    local sub = tree:add(sorv, tvb(off, 8), string.format("%s: lo %d, hi %d", label, lo, hi))
    sub:add_le(f_lo, tvb(off, 4))
    sub:add_le(f_hi, tvb(off + 4, 4))
    local whole = nil
    if not (lo == ALL_ONES and hi == ALL_ONES) and lo <= SEQ_LO_LAST then
        whole = seq_ordinal(lo, hi)
        sub:add(f_whole, tvb(off, 8), whole):set_generated()
    end
    return lo, hi, whole, sub
end

-- One SACK range at off; returns its start and end ordinals (nil when a
-- word is not a data sequence number).
local function dissect_sack_range(tree, tvb, off, n)
    local r = tree:add(sf.sack_range, tvb(off, 16), "")
    local _, _, first = add_seq(r, tvb, off, sf.sack_start_lo, sf.sack_start_hi, sf.sack_start, "Start")
    local _, _, last = add_seq(r, tvb, off + 8, sf.sack_end_lo, sf.sack_end_hi, sf.sack_end, "End")
    r:set_text(string.format("Range %d: %s to %s", n, tostring(first or "?"), tostring(last or "?")))
    return first, last, r
end

local function dissect_sack(tree, tvb, payload_off, avail)
    local sub = tree:add(sorv, tvb(payload_off, avail), "SACK payload")
    if avail < 8 then
        sub:add_tvb_expert_info(se.length_beyond, tvb(payload_off, avail), "SACK payload shorter than its 8-byte head")
        return ""
    end
    sub:add_le(sf.sack_reserved, tvb(payload_off, 4))
    local count = tvb(payload_off + 4, 4):le_int()
    local count_item = sub:add_le(sf.sack_count, tvb(payload_off + 4, 4))
    local present = math.floor((avail - 8) / 16)
    if count > SACK_MAX_RANGES or count > present then
        count_item:add_proto_expert_info(se.sack_count,
            string.format("SACK range count %d beyond the %d ranges the payload holds", count, math.min(present, SACK_MAX_RANGES)))
    end
    local n = math.min(count, present, SACK_MAX_RANGES)
    local text, prev_last = "", nil
    for i = 1, n do
        local first, last, r = dissect_sack_range(sub, tvb, payload_off + 8 + (i - 1) * 16, i)
        if first and last and first > last then
            r:add_proto_expert_info(se.sack_order, string.format("SACK range out of order: start %s after end %s", tostring(first), tostring(last)))
        elseif first and prev_last and first <= prev_last then
            r:add_proto_expert_info(se.sack_order, string.format("SACK range out of order: start %s not after the previous range's end %s", tostring(first), tostring(prev_last)))
        end
        prev_last = last or prev_last
        text = text .. string.format(" [%s-%s]", tostring(first or "?"), tostring(last or "?"))
    end
    return text
end

local function add_flags(tree, tvb, t, tx, fin_seq)
    local reply, ack = t >= 64 and type_names[t] ~= nil, is_ack(t)
    local retx = (is_data(t) or t == T.FIN) and tx > 1
    local names = {}
    if reply then names[#names + 1] = "reply" end
    if ack then names[#names + 1] = "ack" end
    if retx then names[#names + 1] = "retransmission" end
    if fin_seq then names[#names + 1] = "fin-seq" end
    local f = tree:add(sf.flags, tvb(4, 1), table.concat(names, ", ")):set_generated()
    f:add(sf.reply, reply):set_generated()
    f:add(sf.ack, ack):set_generated()
    f:add(sf.retransmission, retx):set_generated()
    f:add(sf.fin_seq, fin_seq):set_generated()
    return retx
end

-- Checks the length field against the datagram and the type.
local function check_length(item, t, length, avail)
    local min, max = allowed_length(t)
    if length > avail then
        item:add_proto_expert_info(se.length_beyond, string.format("Length %d beyond the %d bytes after the header", length, avail))
    elseif type_names[t] and (length < min or length > max) then
        item:add_proto_expert_info(se.bad_length, string.format("Length %d: a %s carries %d to %d bytes", length, type_names[t], min, max))
    end
end

local function dissect_header(tree, tvb)
    local magic_item = tree:add_le(sf.magic, tvb(0, 4))
    if tvb(0, 4):le_uint() ~= SORV_MAGIC then
        magic_item:add_proto_expert_info(se.bad_magic, string.format("Wrong magic 0x%08X: a receiver ignores the datagram", tvb(0, 4):le_uint()))
    end
    local t = tvb(4, 1):uint()
    local type_item = tree:add(sf.type, tvb(4, 1))
    if not type_names[t] then type_item:add_proto_expert_info(se.unknown_type, string.format("Unknown packet type %d", t)) end
    tree:add(sf.version, tvb(5, 1))
    local length = tvb(6, 2):le_uint()
    local length_item = tree:add_le(sf.length, tvb(6, 2))
    local lo, hi, whole = add_seq(tree, tvb, 8, sf.seq_lo, sf.seq_hi, sf.seq, "Sequence number")
    local tx = tvb(16, 1):uint()
    tree:add(sf.transmissions, tvb(16, 1))
    tree:add(sf.conn_id, tvb(17, 1))
    tree:add_le(sf.reserved, tvb(18, 2))
    return { type = t, length = length, length_item = length_item, lo = lo, hi = hi, seq = whole, tx = tx,
             conn_id = tvb(17, 1):uint(), fin_seq = lo == ALL_ONES and hi == ALL_ONES }
end

local function sorv_info(h, extra)
    local name = type_names[h.type] or string.format("type %d", h.type)
    local seq = h.fin_seq and "fin" or tostring(h.seq or string.format("%d/%d", h.hi, h.lo))
    local s = string.format("%s seq=%s conn=%d", name, seq, h.conn_id)
    if is_data(h.type) or h.type == T.FIN then s = s .. string.format(" tx=%d", h.tx) end
    if is_data(h.type) then s = s .. string.format(" len=%d", h.length) end
    return s .. extra
end

-- The channel packet of a DATA datagram (body = the session bytes).
local function dissect_sorv(tvb, pinfo, tree, token_hex, channel)
    local size = tvb:len()
    local root = tree:add(sorv, tvb(), "Sorv channel packet")
    root:add(sf.channel, channel):set_generated()
    root:add(sf.stream, stream_index(token_hex, channel)):set_generated()
    pinfo.cols.protocol = "SORV"
    if size < SORV_HEADER then
        root:add_tvb_expert_info(se.truncated, tvb(), string.format("%d bytes: shorter than the 20-byte header", size))
        pinfo.cols.info = string.format("ch=%d truncated channel packet (%d bytes)", channel, size)
        return
    end
    local h = dissect_header(root, tvb)
    local avail = size - SORV_HEADER
    check_length(h.length_item, h.type, h.length, avail)
    local body = math.min(h.length, avail)
    if h.length < avail then
        root:add_tvb_expert_info(se.trailing, tvb(SORV_HEADER + h.length), string.format("%d bytes after the packet", avail - h.length))
    end
    if add_flags(root, tvb, h.type, h.tx, h.fin_seq) then
        root:add_proto_expert_info(se.retransmission, string.format("Retransmission: transmission %d", h.tx))
    end
    local extra = ""
    if h.type == T.CUM_ACK and h.seq then
        root:add(sf.cum_ack, tvb(8, 8), h.seq):set_generated()
    elseif h.type == T.SACK and body > 0 then
        extra = dissect_sack(root, tvb, SORV_HEADER, body)
    end
    if is_data(h.type) and body > 0 then root:add(sf.payload, tvb(SORV_HEADER, body)) end
    pinfo.cols.info = string.format("ch=%d %s", channel, sorv_info(h, extra))
end

local function dissect_handshake(tvb, pinfo, tree, kind, token)
    local want = kind == KIND_WELCOME and 30 or 22
    local size = tvb:len()
    if token ~= "0000000000000000" then tree:add_proto_expert_info(me.bad_token) end
    if size ~= want then
        tree:add_proto_expert_info(me.bad_size, string.format("%s of %d bytes: %d expected", kind_names[kind], size, want))
    end
    if size < 13 then return end
    local magic_item = tree:add_le(mf.magic, tvb(9, 4))
    if tvb(9, 4):le_uint() ~= MESK_MAGIC then
        magic_item:add_proto_expert_info(me.bad_magic, string.format("Wrong handshake magic 0x%08X", tvb(9, 4):le_uint()))
    end
    if size >= 14 then tree:add(mf.version, tvb(13, 1)) end
    if size >= 22 then tree:add_le(mf.nonce, tvb(14, 8)) end
    local info = string.format("%s nonce=%s", kind_names[kind], size >= 22 and tvb(14, 8):le_uint64():tohex() or "?")
    if kind == KIND_WELCOME and size >= 30 then
        tree:add_le(mf.new_token, tvb(22, 8))
        local new_token = tvb(22, 8):le_uint64():tohex()
        if not pinfo.visited then session_index(new_token, true) end
        info = info .. " token=" .. new_token
    end
    pinfo.cols.info = info
end

-- A BUNDLE's channel packets, each dissected as a DATA's would be.
local function dissect_bundle(tvb, pinfo, tree, token)
    local size, at, count = tvb:len(), MESK_HEADER, 0
    while at < size do
        if size - at < 3 then
            tree:add_proto_expert_info(me.bad_size, string.format("Bundle entry cut at byte %d", at))
            return
        end
        local channel, n = tvb(at, 1):uint(), tvb(at + 1, 2):le_uint()
        tree:add(mf.entry_channel, tvb(at, 1))
        tree:add_le(mf.entry_size, tvb(at + 1, 2))
        if channel > 31 or n < MESK_MIN_BODY or n > size - at - 3 then
            tree:add_proto_expert_info(me.bad_size, string.format("Bundle entry of %d bytes on channel %d", n, channel))
            return
        end
        dissect_sorv(tvb(at + 3, n):tvb(), pinfo, tree, token, channel)
        at, count = at + 3 + n, count + 1
    end
    pinfo.cols.info = string.format("BUNDLE of %d packets", count)
end

local function dissect_control(tvb, pinfo, tree, kind, channel, token)
    if kind == KIND_KEEPALIVE and channel == 1 and tvb:len() > MESK_HEADER then
        return dissect_bundle(tvb, pinfo, tree, token)
    end
    if kind == KIND_KEEPALIVE and tvb:len() == MESK_HEADER and channel ~= 0 then
        tree:add(mf.features, tvb(8, 1))
        pinfo.cols.info = string.format("KEEPALIVE takes 0x%02x", channel)
        return
    end
    if tvb:len() ~= MESK_HEADER or channel ~= 0 then
        tree:add_proto_expert_info(me.bad_control, string.format("%s with %d body bytes on channel %d", kind_names[kind], tvb:len() - MESK_HEADER, channel))
    end
    pinfo.cols.info = kind_names[kind]
end

local function dissect_secure_handshake(tvb, pinfo, tree, kind, token)
    local size = tvb:len()
    if token ~= "0000000000000000" then tree:add_proto_expert_info(me.bad_token) end
    if size ~= secure_sizes[kind] then
        tree:add_proto_expert_info(me.bad_size, string.format("%s of %d bytes: %d expected", kind_names[kind], size, secure_sizes[kind]))
    end
    if not pinfo.visited then protected[address_pair(pinfo)] = true end
    if size < 13 then return end
    local magic_item = tree:add_le(mf.magic, tvb(9, 4))
    if tvb(9, 4):le_uint() ~= MESK_MAGIC then
        magic_item:add_proto_expert_info(me.bad_magic, string.format("Wrong handshake magic 0x%08X", tvb(9, 4):le_uint()))
    end
    local at = 13
    if kind == KIND_SECURE_HELLO and size > at then
        tree:add(mf.wire_version, tvb(at, 1))
        at = at + 1
    end
    if size < at + 8 then return end
    tree:add_le(mf.nonce, tvb(at, 8))
    pinfo.cols.info = string.format("%s nonce=%s", kind_names[kind], tvb(at, 8):le_uint64():tohex())
    at = at + 8
    if kind ~= KIND_SECURE_WELCOME and size >= at + 16 then
        tree:add(mf.cookie, tvb(at, 16))
        at = at + 16
    end
    if kind ~= KIND_COOKIE and size > at then tree:add(mf.noise, tvb(at)) end
end

-- A datagram of a protected session: counter (its top 24 bits the key's
-- epoch), ciphertext, tag.
local function dissect_sealed(tvb, pinfo, tree, kind, channel)
    local size = tvb:len()
    tree:add(mf.sealed, true):set_generated()
    if size < MESK_HEADER + SEAL_COUNTER + SEAL_TAG then
        tree:add_proto_expert_info(me.bad_size, string.format("Sealed datagram of %d bytes: at least %d", size, MESK_HEADER + SEAL_COUNTER + SEAL_TAG))
        return
    end
    local counter = tvb(9, 8):le_uint64()
    tree:add_le(mf.counter, tvb(9, 8))
    tree:add(mf.epoch, tvb(14, 3), tvb(14, 3):le_uint()):set_generated()
    local text_len = size - MESK_HEADER - SEAL_COUNTER - SEAL_TAG
    if text_len > 0 then tree:add(mf.ciphertext, tvb(17, text_len)) end
    tree:add(mf.tag, tvb(size - SEAL_TAG, SEAL_TAG))
    tree:add_proto_expert_info(me.sealed, "Sealed: the rest is encrypted; the capture tap (MESK_CAPTURE) records it opened")
    pinfo.cols.info = string.format("ch=%d sealed %s counter=%s, %d bytes", channel, kind_names[kind] or ("kind " .. kind),
        tostring(counter), text_len)
end

-- Sealed, unless it is what the capture tap recorded opened: a channel
-- packet's magic right after the header, or a bare control header.
local function is_sealed(tvb, pinfo, kind)
    if not protected[address_pair(pinfo)] then return false end
    local size = tvb:len()
    if kind == KIND_DATA then return not (size >= MESK_HEADER + 4 and tvb(9, 4):le_uint() == SORV_MAGIC) end
    return size ~= MESK_HEADER
end

function mesk.dissector(tvb, pinfo, tree)
    local size = tvb:len()
    if size < MESK_HEADER then return 0 end
    pinfo.cols.protocol = "MESK"
    local root = tree:add(mesk, tvb(), "Mesk UDP session")
    local token = tvb(0, 8):le_uint64():tohex()
    root:add_le(mf.token, tvb(0, 8))
    local b = tvb(8, 1):uint()
    local kind, channel = math.floor(b / 32), b % 32
    root:add(mf.kind, tvb(8, 1))
    root:add(mf.channel, tvb(8, 1))
    if token ~= "0000000000000000" then
        local i = session_index(token, not pinfo.visited)
        if i then root:add(mf.session, i):set_generated() end
    end
    if size - MESK_HEADER > MESK_MAX_BODY then
        root:add_proto_expert_info(me.bad_size, string.format("Body of %d bytes: at most %d", size - MESK_HEADER, MESK_MAX_BODY))
    end
    if kind == KIND_HELLO or kind == KIND_WELCOME then
        dissect_handshake(tvb, pinfo, root, kind, token)
    elseif secure_sizes[kind] then
        dissect_secure_handshake(tvb, pinfo, root, kind, token)
    elseif token ~= "0000000000000000" and is_sealed(tvb, pinfo, kind) then
        dissect_sealed(tvb, pinfo, root, kind, channel)
    elseif kind == KIND_KEEPALIVE or kind == KIND_CLOSE then
        dissect_control(tvb, pinfo, root, kind, channel, token)
    elseif kind == KIND_DATA then
        if token == "0000000000000000" then root:add_proto_expert_info(me.bad_token, "DATA with token 0") end
        if size - MESK_HEADER < MESK_MIN_BODY then
            root:add_proto_expert_info(me.bad_size, string.format("DATA body of %d bytes: at least %d", size - MESK_HEADER, MESK_MIN_BODY))
        end
        if size > MESK_HEADER then dissect_sorv(tvb(MESK_HEADER):tvb(), pinfo, tree, token, channel) end
    else
        root:add(mf.body, tvb(MESK_HEADER))
        root:add_proto_expert_info(me.unknown_kind, string.format("Kind %d: not a kind of the session wire", kind))
        pinfo.cols.info = string.format("kind %d, %d bytes", kind, size - MESK_HEADER)
    end
    return size
end

-- A datagram of a session seen before, or one whose magic says what it is.
local function heuristic(tvb, pinfo, tree)
    local size = tvb:len()
    if size < MESK_HEADER then return false end
    local token = tvb(0, 8):le_uint64():tohex()
    local kind = math.floor(tvb(8, 1):uint() / 32)
    local known = token ~= "0000000000000000" and sessions[token] ~= nil
    local ok = known
    if kind == KIND_HELLO or kind == KIND_WELCOME or secure_sizes[kind] then
        ok = token == "0000000000000000" and size >= 13 and tvb(9, 4):le_uint() == MESK_MAGIC
    elseif protected[address_pair(pinfo)] and token ~= "0000000000000000" and kind <= KIND_CLOSE then
        ok = true
    elseif kind == KIND_KEEPALIVE or kind == KIND_CLOSE then
        ok = ok or (size == MESK_HEADER and token ~= "0000000000000000")
    elseif kind == KIND_DATA then
        ok = ok or (size >= MESK_HEADER + 4 and tvb(9, 4):le_uint() == SORV_MAGIC and token ~= "0000000000000000")
    end
    if not ok then return false end
    mesk.dissector(tvb, pinfo, tree)
    return true
end

mesk:register_heuristic("udp", heuristic)

local registered_port = nil
local function register_port()
    local udp = DissectorTable.get("udp.port")
    if registered_port then udp:remove(registered_port, mesk) end
    registered_port = mesk.prefs.port
    if registered_port ~= 0 then udp:add(registered_port, mesk) end
end
function mesk.prefs_changed() register_port() end
register_port()
