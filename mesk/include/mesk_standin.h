/*
 * Setup interface of libmesk, the session library stand-in.
 *
 * mesk_session.h is what libsorv calls; this header is what tests and tools
 * call to make sessions for it: connected in-process pairs with impairments
 * that can be replayed from a seed, and session breaks on demand.
 *
 * Every function here returns 0 on success or a negative MESK_ERR_* code,
 * and may be called with or without the SessionLock held.
 */
#ifndef MESK_STANDIN_H
#define MESK_STANDIN_H

#include "mesk_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MESK_ERR_UNKNOWN_SESSION (-1001) /* no such session id (never made, or destroyed) */
#define MESK_ERR_BROKEN (-1002)          /* the session is broken or closed */
#define MESK_ERR_BAD_SIZE (-1003)        /* a datagram outside 20..1300 bytes */
#define MESK_ERR_BAD_ARG (-1004)         /* a null pointer, channel above 31, value out of range */
#define MESK_ERR_NO_RESOURCES (-1005)    /* out of memory, threads or session ids */
#define MESK_ERR_WOULD_BLOCK (-1006)     /* orbo_mutex_lock without wait found the mutex taken */
#define MESK_ERR_TIMEOUT (-1007)         /* no session came within the time asked for */
#define MESK_ERR_SOCKET (-1008)          /* the address does not resolve, bind or socket failed */
#define MESK_ERR_UNKNOWN_LISTENER (-1009) /* no such listener (never made, or closed) */
#define MESK_ERR_NO_KEY (-1010)          /* a UDP session with neither a key nor MESK_UDP_UNPROTECTED */
#define MESK_ERR_UNSUPPORTED (-1011)     /* this build has no protection layer (a Windows build without libsodium) */

#define MESK_CHANNELS 32
#define MESK_MIN_DATAGRAM 20
#define MESK_MAX_DATAGRAM 1300
/* What Mesk_Get_Remote_ProtocolVersion reports unless told otherwise. */
#define MESK_DEFAULT_PROTOCOL_VERSION 6

/* Impairments of the datagrams one session sends. All zero = a perfect link. */
typedef struct MeskImpairment {
    uint32_t loss_ppm;        /* probability a datagram is dropped, per million */
    uint32_t duplicate_ppm;   /* probability a datagram is delivered twice */
    uint32_t reorder_ppm;     /* probability a datagram is held back behind later ones */
    uint32_t delay_us;        /* base one-way delay */
    uint32_t jitter_us;       /* extra uniform delay 0..jitter_us */
    uint64_t rate_bytes_per_sec; /* 0 = unlimited; excess is queued, a full queue drops */
    uint64_t seed;            /* reproducible pseudo-random decisions (own PRNG, not rand()) */
} MeskImpairment;

/* What happened to the datagrams one session sent. */
typedef struct MeskCounters {
    uint64_t written;            /* accepted by Mesk_Session_Write */
    uint64_t delivered;          /* handed to a receive callback (a duplicate counts twice) */
    uint64_t dropped_loss;       /* dropped by the loss impairment */
    uint64_t duplicated;         /* extra copies made by the duplication impairment */
    uint64_t reordered;          /* held back behind later datagrams */
    uint64_t dropped_queue_full; /* the direction's queue or rate backlog was full */
    uint64_t dropped_closed;     /* no callback, channel OFF, session broken or ended */
} MeskCounters;

/*
 * What Mesk_Session_Check_Ex writes into the caller's 156-byte record.
 * 4-byte packing keeps it at exactly 156 bytes with 64-bit counters.
 */
#pragma pack(push, 4)
typedef struct MeskSessionInfo {
    uint32_t size;             /* in: MESK_SESSION_INFO_SIZE */
    int32_t sid;
    int32_t state;             /* MESK_STATE_* */
    uint32_t backend;          /* MESK_BACKEND_* */
    uint32_t remote_version;   /* as Mesk_Get_Remote_ProtocolVersion */
    uint32_t channels_on;      /* bit c set: session channel c is ON */
    uint32_t receive_callbacks; /* bit c set: a receive callback is registered on c */
    uint32_t idle_callbacks;   /* bit c set: an idle callback is registered on c */
    uint32_t queued_out;       /* datagrams sent by sid still waiting for delivery */
    uint32_t queued_in;        /* datagrams for sid still waiting for delivery */
    MeskCounters sent;         /* as Mesk_Session_Get_Counters(sid) */
    MeskCounters received;     /* datagrams arriving for sid (for a pair: the peer's sent) */
    uint32_t reserved;
} MeskSessionInfo;
#pragma pack(pop)

#define MESK_STATE_OPEN 1
#define MESK_STATE_BROKEN 2

#define MESK_BACKEND_PAIR 1
#define MESK_BACKEND_UDP 2

/*
 * Two connected sessions with 32 channels each.
 * MESK_ERR_BAD_ARG (null out pointer), MESK_ERR_NO_RESOURCES.
 */
MESK_API int32_t Mesk_Pair_Create(int32_t *sid_a, int32_t *sid_b);
/*
 * Either sid of the pair; ends both, drops pending datagrams, unregisters
 * callbacks. On return no callback of the pair runs any more (unless called
 * from inside one of them, then from the moment that callback returns).
 * MESK_ERR_UNKNOWN_SESSION.
 */
MESK_API int32_t Mesk_Pair_Destroy(int32_t sid);
/*
 * Impairs the datagrams SENT by sid from now on; NULL clears. The decisions
 * restart from imp->seed. MESK_ERR_UNKNOWN_SESSION, MESK_ERR_BAD_ARG (a
 * probability above 1000000 ppm).
 */
MESK_API int32_t Mesk_Session_Set_Impairment(int32_t sid, const MeskImpairment *imp);
/*
 * Drops chosen datagrams SENT by sid: bit k set drops the k-th datagram
 * written from this call on (k = 0 is the next one); datagrams 64 and later
 * pass unless the impairment drops them. Masked drops count as dropped_loss
 * and leave the impairment's seeded decisions as they would have been.
 * A new call replaces the rest of the previous mask; 0 clears it.
 * MESK_ERR_UNKNOWN_SESSION.
 */
MESK_API int32_t Mesk_Session_Set_Drop_Mask(int32_t sid, uint64_t mask);
/*
 * Both ends become broken: status checks fail, writes fail, pending datagrams
 * are dropped and each registered receive callback is called once with a null
 * buffer, size 0 and MESK_ERR_BROKEN. MESK_ERR_UNKNOWN_SESSION.
 */
MESK_API int32_t Mesk_Session_Break(int32_t sid);
/* What Mesk_Get_Remote_ProtocolVersion(sid) returns. MESK_ERR_UNKNOWN_SESSION. */
MESK_API int32_t Mesk_Session_Set_Remote_ProtocolVersion(int32_t sid, uint8_t version);
/* Counters of the datagrams sent by sid. MESK_ERR_UNKNOWN_SESSION, MESK_ERR_BAD_ARG. */
MESK_API int32_t Mesk_Session_Get_Counters(int32_t sid, MeskCounters *out);

/*
 * UDP sessions between two processes (or machines).
 *
 * A listener bound to an address accepts sessions from many clients; a
 * client connects to a host and port. Both ends then have a session with the
 * 32 channels, callbacks and guarantees of an in-process pair. The handshake
 * exchanges the session-protocol version (what Mesk_Get_Remote_ProtocolVersion
 * reports) and a random token that every later datagram carries; datagrams
 * from another address or with another token, and truncated or oversized
 * ones, are dropped and counted, never delivered.
 *
 * Protection: both ends hold the same pre-shared key of 32 random bytes.
 * The handshake (Noise_NNpsk0_25519_ChaChaPoly_SHA512) proves it on both
 * sides and gives the session fresh keys; every later datagram is sealed
 * (ChaCha20-Poly1305, header authenticated, counter nonce, replay window of
 * 2048) and the keys are replaced on a timer without a pause. A listener
 * answers a client first with a stateless cookie and keeps nothing until
 * the client has echoed it from its address; no answer to an unproven
 * address is larger than what it answers. What does not open is dropped and
 * counted, never answered. A session without a key is refused
 * (MESK_ERR_NO_KEY) unless the settings ask for MESK_UDP_UNPROTECTED; then
 * both ends write a warning to stderr. The two modes do not talk to each
 * other. docs/SESSION_WIRE.md describes the wire.
 *
 * A session whose peer has been silent for the liveness time (default 10 s),
 * or that the peer closed, becomes broken. Impairments set with
 * Mesk_Session_Set_Impairment apply to its data datagrams (the session's own
 * keep-alives are not impaired, so the seeded decisions follow the data
 * alone; a protected session seals each copy as it leaves, so a duplicate
 * is a datagram of its own, not a replay). Mesk_Session_Break breaks both
 * ends; Mesk_Session_Close ends the local session (its id becomes unknown)
 * and tells the peer.
 */

#define MESK_UDP_KEY_BYTES 32
#define MESK_UDP_PROTECTED 1
#define MESK_UDP_UNPROTECTED 2

/* Settings of a listener or a client session; zero limits take the defaults. */
typedef struct MeskUdpSettings {
    uint32_t protection;               /* MESK_UDP_PROTECTED or MESK_UDP_UNPROTECTED; 0 is refused */
    uint8_t key[MESK_UDP_KEY_BYTES];   /* the pre-shared key (protected) */
    uint32_t max_sessions;             /* listener: sessions at a time (0: MESK_UDP_MAX_SESSIONS) */
    uint32_t max_sessions_per_source;  /* listener: sessions from one address (0: 32) */
    uint32_t handshakes_per_sec;       /* listener, protected: handshakes taken on per second (0: 500) */
    uint32_t handshakes_per_sec_per_source; /* the same from one address (0: 50) */
    uint32_t rekey_after_ms;           /* protected: a sending key lives this long (0: 120 s) */
    uint32_t cookie_rotate_ms;         /* listener, protected: the cookie secret's period (0: 60 s) */
    uint32_t cookies_per_sec;          /* listener, protected: COOKIE answers per second; beyond, HELLOs are
                                          dropped unanswered, so a flood costs little (0: 20000) */
} MeskUdpSettings;

/* Drops of one socket (a listener's, or a client session's). */
typedef struct MeskUdpDrops {
    uint64_t stray;       /* no session has the token, and not a handshake */
    uint64_t spoofed;     /* a token from an address that is not its peer, or a wrong token from a peer */
    uint64_t truncated;   /* shorter than the header, or data below 20 bytes */
    uint64_t oversized;   /* data above 1300 bytes */
    uint64_t malformed;   /* unknown kind, bad handshake, control datagram with a body */
    uint64_t refused;     /* a HELLO beyond the listener's session or backlog limit */
    uint64_t send_errors; /* sendto refused a datagram */
    /* Protected sessions and handshakes: */
    uint64_t unauthenticated; /* did not open: forged, altered, or another key */
    uint64_t replayed;        /* a counter already received, or a handshake repeated after it was used */
    uint64_t stale;           /* a counter older than the window, or a key epoch out of reach */
    uint64_t cookies_sent;    /* HELLOs without a valid cookie, answered with a cookie and nothing kept */
    uint64_t rate_limited;    /* handshakes or cookie answers beyond the per-second or per-source limits */
    uint64_t wrong_mode;      /* a handshake of the other mode (unprotected at a protected end, or back) */
} MeskUdpDrops;

/*
 * Batching. Datagrams written to a UDP session wait in its socket's send
 * queue: written from a callback, until the end of the receive batch that
 * called it; otherwise until the socket's receive thread runs (the write
 * that finds the queue empty wakes it), at once when nothing had been
 * written to the socket for MESK_UDP_SEND_QUIET_US and no other flush is
 * running, or when MESK_UDP_SEND_BATCH are queued. They leave together, in
 * calls of at most 8 (Linux: one sendmmsg each, runs of equal-sized
 * datagrams to one peer as one segmented send where the kernel has it).
 * The receive thread takes up to MESK_UDP_RECV_BATCH datagrams per call.
 * Having handled a batch it watches the socket for MESK_UDP_RECV_SPIN_US
 * before it sleeps (Linux), so that the next datagram of a busy exchange
 * costs no wake-up; an idle socket's thread sleeps.
 */
#define MESK_UDP_SEND_BATCH 64     /* datagrams */
#define MESK_UDP_SEND_QUIET_US 10  /* microseconds */
#define MESK_UDP_RECV_BATCH 64     /* datagrams */
#define MESK_UDP_RECV_SPIN_US 50   /* microseconds */

/*
 * A protected socket seals and sends on a send thread of its own; what a
 * receive batch's callbacks wrote leaves from the receive thread itself
 * when it is no more than MESK_UDP_SEND_INLINE_BYTES (plain), so that
 * acknowledgements do not wait for that thread to wake.
 */
#define MESK_UDP_SEND_INLINE_BYTES 4096 /* bytes */

/*
 * A delivery thread (an in-process pair's, or an impaired UDP session's)
 * that has delivered a batch watches for the next write for
 * MESK_PUMP_SPIN_US before it sleeps, so that a busy exchange costs it no
 * wake-up; an idle one sleeps.
 */
#define MESK_PUMP_SPIN_US 50       /* microseconds */

/* How one socket (a listener's, or a client session's) moved its datagrams. */
typedef struct MeskUdpBatches {
    uint64_t send_batches; /* flushes of the send queue that sent something */
    uint64_t send_calls;   /* system calls those flushes made */
    uint64_t sent;         /* datagrams the system took */
    uint64_t segmented;    /* of those, datagrams that left in segmented runs */
    uint64_t send_lost;    /* datagrams of a batch the system refused (also in send_errors) */
    uint64_t flush_wakes;  /* times a writer woke the receive thread to flush */
    uint64_t recv_batches; /* receive calls that returned datagrams */
    uint64_t received;     /* datagrams those calls returned */
} MeskUdpBatches;

/* Sessions one listener keeps at a time, and HELLOs waiting for Accept. */
#define MESK_UDP_MAX_SESSIONS 256
#define MESK_UDP_BACKLOG 64
#define MESK_UDP_DEFAULT_LIVENESS_MS 10000

/*
 * Listens on bind_addr (numeric IPv4 or IPv6; null = "127.0.0.1") and port
 * (0 = ephemeral) with the settings. MESK_ERR_BAD_ARG, MESK_ERR_NO_KEY (null
 * settings, or protection 0), MESK_ERR_UNSUPPORTED, MESK_ERR_SOCKET,
 * MESK_ERR_NO_RESOURCES.
 */
MESK_API int32_t Mesk_Udp_Listen_Ex(const char *bind_addr, uint16_t port, const MeskUdpSettings *settings,
                                    int32_t *listener);
/* Mesk_Udp_Listen_Ex without settings: refused, MESK_ERR_NO_KEY. */
MESK_API int32_t Mesk_Udp_Listen(const char *bind_addr, uint16_t port, int32_t *listener);
/* The bound port (> 0), or MESK_ERR_UNKNOWN_LISTENER. */
MESK_API int32_t Mesk_Udp_Listener_Port(int32_t listener);
/*
 * The next session a client opened, waiting up to timeout_ms.
 * MESK_ERR_BAD_ARG, MESK_ERR_UNKNOWN_LISTENER, MESK_ERR_TIMEOUT.
 */
MESK_API int32_t Mesk_Udp_Accept(int32_t listener, uint32_t timeout_ms, int32_t *sid);
/*
 * A session with the listener at host (name or numeric address) and port,
 * within timeout_ms, with the settings (a listener of the other mode or
 * another key never answers: MESK_ERR_TIMEOUT). MESK_ERR_BAD_ARG,
 * MESK_ERR_NO_KEY, MESK_ERR_UNSUPPORTED, MESK_ERR_SOCKET, MESK_ERR_TIMEOUT,
 * MESK_ERR_NO_RESOURCES.
 */
MESK_API int32_t Mesk_Udp_Connect_Ex(const char *host, uint16_t port, uint32_t timeout_ms,
                                     const MeskUdpSettings *settings, int32_t *sid);
/* Mesk_Udp_Connect_Ex without settings: refused, MESK_ERR_NO_KEY. */
MESK_API int32_t Mesk_Udp_Connect(const char *host, uint16_t port, uint32_t timeout_ms, int32_t *sid);
/* 32 bytes from the system's random generator. MESK_ERR_BAD_ARG, MESK_ERR_NO_RESOURCES. */
MESK_API int32_t Mesk_Udp_Make_Key(uint8_t key[MESK_UDP_KEY_BYTES]);
/* 1 when this build protects sessions, 0 when it only has MESK_UDP_UNPROTECTED. */
MESK_API int32_t Mesk_Udp_Protection_Available(void);
/* Closes the listener and every session it accepted. MESK_ERR_UNKNOWN_LISTENER. */
MESK_API int32_t Mesk_Udp_Close_Listener(int32_t listener);
/*
 * Ends a UDP session and tells the peer, whose session becomes broken.
 * Once it returns no callback of the session runs any more.
 * MESK_ERR_UNKNOWN_SESSION, MESK_ERR_BAD_ARG (a session of an in-process pair:
 * use Mesk_Pair_Destroy).
 */
MESK_API int32_t Mesk_Session_Close(int32_t sid);
/*
 * Silence after which a UDP session becomes broken, for every session from
 * now on; keep-alives go out at a quarter of it (at most every second).
 * MESK_ERR_BAD_ARG outside 10 ms .. 1 hour.
 */
MESK_API int32_t Mesk_Udp_Set_Liveness(uint32_t silent_ms);
/* The session-protocol version this process announces in handshakes (default 6). */
MESK_API int32_t Mesk_Udp_Set_Protocol_Version(uint8_t version);
/* Drop counters of a listener's socket, or of the socket a session uses. */
MESK_API int32_t Mesk_Udp_Listener_Drops(int32_t listener, MeskUdpDrops *out);
MESK_API int32_t Mesk_Udp_Session_Drops(int32_t sid, MeskUdpDrops *out);
/* Batch counters of a listener's socket, or of the socket a session uses. */
MESK_API int32_t Mesk_Udp_Listener_Batches(int32_t listener, MeskUdpBatches *out);
MESK_API int32_t Mesk_Udp_Session_Batches(int32_t sid, MeskUdpBatches *out);
/*
 * A fault for tests: the next flush of the send queue of sid's socket has
 * the system take only its first `pass` datagrams and refuse the rest,
 * which are counted as lost. MESK_ERR_UNKNOWN_SESSION, MESK_ERR_BAD_ARG
 * (not a UDP session).
 */
MESK_API int32_t Mesk_Udp_Fail_Next_Send(int32_t sid, uint32_t pass);

/*
 * The capture tap: every UDP session datagram this process sends and
 * receives, handshakes and keep-alives included, written to a pcapng file
 * (raw IP packets with the session's addresses and UDP ports, wall-clock
 * timestamps in microseconds, the direction in each packet's flags) that
 * Wireshark opens with the dissector in tools/wireshark/. An outgoing
 * datagram is recorded when the session takes it, before the impairment
 * (which stands for the path); an incoming one as the socket delivers it.
 * One tap per process. Setting the environment variable MESK_CAPTURE=FILE
 * starts it at the first UDP listener or connection ("%p" in FILE becomes
 * the process id); a tap still running at exit is flushed and closed.
 * The senders never wait for it: a bounded queue is drained by a writer
 * thread, and a datagram that finds it full is dropped and counted.
 */
typedef struct MeskCaptureStats {
    uint64_t recorded;     /* datagrams written to the file */
    uint64_t dropped;      /* datagrams that found the queue full */
    uint64_t write_errors; /* failed writes to the file */
} MeskCaptureStats;
/* Starts the tap writing to path. MESK_ERR_BAD_ARG (no path, a tap is
 * running), MESK_ERR_NO_RESOURCES (the file, memory or the writer thread). */
MESK_API int32_t Mesk_Capture_Start(const char *path);
/* Writes what is queued, closes the file and fills out (may be null).
 * MESK_ERR_BAD_ARG when no tap is running. */
MESK_API int32_t Mesk_Capture_Stop(MeskCaptureStats *out);

/*
 * Logger settings as last set through ORBO_LOG_SetPath / ORBO_LOG_SetAttr
 * for a module (0..31). path gets at most path_size - 1 characters and a
 * terminating zero. MESK_ERR_BAD_ARG (module out of range, null pointers).
 * ORBO_LOG_SetAttr refuses, with MESK_LOG_ERR_BAD_ATTR, a record whose
 * level word value[0] is above MESK_LOG_MAX_LEVEL.
 */
#define MESK_LOG_MODULES 32
#define MESK_LOG_MAX_LEVEL 7
MESK_API int32_t Mesk_Log_Get_Path(int32_t module, char *path, size_t path_size, int32_t *value);
MESK_API int32_t Mesk_Log_Get_Attr(int32_t module, OrboLogAttr *attr);

#ifdef __cplusplus
}
#endif

#endif /* MESK_STANDIN_H */
