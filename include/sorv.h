/*
 * Sorv: reliable, ordered, flow-controlled byte streams ("channels") over an
 * unreliable datagram session transport.
 *
 * Every function returns a signed 32-bit result: zero or a positive value on
 * success, a negative SORV_ERR_* code (or a code of the session library,
 * passed through unchanged) on failure. Nothing here throws.
 */
#ifndef SORV_H
#define SORV_H

#include <stddef.h>
#include <stdint.h>

/* On Windows the library exports its functions while it is built and a
 * program imports them from sorv.dll through the import library. */
#if defined(_WIN32) && defined(SORV_BUILDING_DLL)
#define SORV_API __declspec(dllexport)
#elif defined(_WIN32)
#define SORV_API __declspec(dllimport)
#else
#define SORV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define SORV_ERR_NOT_INITIALIZED (-10000)
#define SORV_ERR_ALREADY_INITIALIZED (-10001)
#define SORV_ERR_NO_FREE_CHANNEL (-10002)
#define SORV_ERR_OUT_OF_MEMORY (-10003)
#define SORV_ERR_THREAD_FAILED (-10004)
#define SORV_ERR_NOT_CONNECTED (-10006)
#define SORV_ERR_TIMEOUT (-10007)
#define SORV_ERR_INVALID_ID (-10008)
#define SORV_ERR_REMOTE_CLOSED (-10009)
#define SORV_ERR_REMOTE_ABORTED (-10010)
#define SORV_ERR_LOCAL_ABORTED (-10011)
#define SORV_ERR_CHANNEL_EXISTS (-10012)
#define SORV_ERR_INVALID_ARG (-10014)
#define SORV_ERR_CREATE_EXITED (-10015)
#define SORV_ERR_REMOTE_EXITED (-10016)
#define SORV_ERR_SEND_BUFFER_FULL (-10017)
#define SORV_ERR_DEINITIALIZING (-10019)

/* Returned by Sorv_Create for a negative session id. */
#define SORV_ERR_BAD_SESSION_ID (-14)

/* The largest slot count Sorv_Set_Max_Channel_Number accepts. */
#define SORV_MAX_CHANNEL_NUMBER 65535

/* Status of one channel, filled by Sorv_Status_Check. */
typedef struct SorvStatus {
    uint16_t silent_rounds; /* keep-alive rounds since the peer was last heard */
    uint16_t silent_limit;  /* rounds of silence after which the channel ends (120) */
    uint32_t unacked_bytes; /* payload bytes packetised and not yet acknowledged */
    uint32_t unread_bytes;  /* payload bytes received and not yet read */
} SorvStatus;

/* The private status adds two internal figures. */
typedef struct SorvPrivateStatus {
    uint16_t silent_rounds;
    uint16_t silent_limit;
    uint32_t unacked_bytes;
    uint32_t unread_bytes;
    uint16_t window;        /* congestion window, packets */
    uint16_t created_count; /* low 16 bits of the channels created since load */
} SorvPrivateStatus;

/* Acknowledgements of one direction, by kind. */
typedef struct SorvAckCounts {
    uint64_t data_ack;   /* DATA_ACK: one DATA packet (peers below version 5) */
    uint64_t cum_ack;    /* CUM_ACK: everything up to a packet */
    uint64_t sack;       /* SACK: a run beyond a gap */
    uint64_t urgent_ack; /* URGENT_ACK: one URGENT packet */
    uint64_t fin_ack;
    uint64_t hello_ack;
    uint64_t abort_ack;
} SorvAckCounts;

/* Statistics of one channel, filled by Sorv_Get_Channel_Stats (an extension
 * of the API: later versions may add fields at the end). The caller sets
 * size to the size of the record it passes, at least
 * SORV_CHANNEL_STATS_V1_SIZE; the call fills the fields it knows and leaves
 * size and any bytes beyond them as they were. Counters start at zero when
 * the channel is created. */
typedef struct SorvChannelStats {
    uint32_t size;                /* set by the caller: sizeof(SorvChannelStats) */
    uint32_t reserved;            /* not written */
    uint64_t data_packets_sent;   /* DATA and URGENT packets sent, first transmissions */
    uint64_t data_packets_retransmitted; /* their second and later transmissions */
    uint64_t bytes_written;       /* accepted by Sorv_Write */
    uint64_t bytes_acked;         /* payload bytes the peer acknowledged */
    uint64_t bytes_read;          /* returned by Sorv_Read */
    uint32_t srtt_us;             /* smoothed round trip; 0 before the first sample */
    uint32_t rttvar_us;           /* round-trip variation */
    uint32_t rto_us;              /* retransmission timeout */
    uint32_t cwnd_packets;        /* congestion window */
    uint32_t in_flight_packets;   /* packets in the send list, sent or not */
    uint32_t unacked_bytes;       /* payload bytes in the send list (as SorvStatus) */
    uint32_t unread_bytes;        /* received and not yet read (as SorvStatus) */
    uint32_t reserved2;           /* not written */
    SorvAckCounts acks_sent;
    SorvAckCounts acks_received;
} SorvChannelStats;

#define SORV_CHANNEL_STATS_V1_SIZE 192u

/* Log attributes, handed unchanged to the session library's logger. */
typedef struct SorvLogAttr {
    uint32_t value[6];
} SorvLogAttr;

#ifdef __cplusplus
static_assert(sizeof(SorvStatus) == 12, "SorvStatus is 12 bytes");
static_assert(sizeof(SorvPrivateStatus) == 16, "SorvPrivateStatus is 16 bytes");
static_assert(sizeof(SorvLogAttr) == 24, "SorvLogAttr is 24 bytes");
static_assert(sizeof(SorvChannelStats) == SORV_CHANNEL_STATS_V1_SIZE, "SorvChannelStats v1 is 192 bytes");
#else
_Static_assert(sizeof(SorvStatus) == 12, "SorvStatus is 12 bytes");
_Static_assert(sizeof(SorvPrivateStatus) == 16, "SorvPrivateStatus is 16 bytes");
_Static_assert(sizeof(SorvLogAttr) == 24, "SorvLogAttr is 24 bytes");
_Static_assert(sizeof(SorvChannelStats) == SORV_CHANNEL_STATS_V1_SIZE, "SorvChannelStats v1 is 192 bytes");
#endif

/* Library state and settings. */
SORV_API int32_t Sorv_Initialize(void);
SORV_API int32_t Sorv_DeInitialize(void);
/*
 * Sets the number of channel slots that the next Sorv_Initialize allocates
 * and returns the count in force afterwards. 0 only reads it; a count below
 * 0 or above SORV_MAX_CHANNEL_NUMBER, or any change while the library is
 * initialised, is refused and the count in force is returned unchanged.
 */
SORV_API int32_t Sorv_Set_Max_Channel_Number(int32_t count);
SORV_API int32_t Sorv_Set_MaxPacketDataSize(int32_t size);
SORV_API int32_t Sorv_GetSorvApiVer(void);
SORV_API const char *Sorv_GetSorvApiVersionString(void);
SORV_API int32_t Sorv_Set_Log_Path(const char *path, int32_t value);
SORV_API int32_t Sorv_Set_Log_Attr(SorvLogAttr attr);

/* Channel creation and closing. */
/*
 * Opens a channel on session channel 0..31 of session sid (both peers call
 * it) and waits for the handshake: timeout_ms 0 waits without end, until
 * the handshake completes, fails or Sorv_Create_Exit abandons it. Returns
 * the channel id, or SORV_ERR_NOT_INITIALIZED, SORV_ERR_BAD_SESSION_ID
 * (sid below 0), SORV_ERR_INVALID_ARG (session channel 32 or above, at
 * once), SORV_ERR_NO_FREE_CHANNEL, SORV_ERR_CHANNEL_EXISTS,
 * SORV_ERR_OUT_OF_MEMORY, SORV_ERR_THREAD_FAILED, SORV_ERR_CREATE_EXITED,
 * SORV_ERR_REMOTE_EXITED, SORV_ERR_TIMEOUT or a session library code.
 */
SORV_API int32_t Sorv_Create(int32_t sid, uint32_t timeout_ms, uint8_t session_channel);
SORV_API int32_t Sorv_Create_Exit(int32_t sid, uint8_t session_channel);
/*
 * Graceful close: delivers what was written, then a FIN, and releases the
 * channel. Returns 0 only when the peer acknowledged every byte written (a
 * FIN it leaves unanswered does not matter); SORV_ERR_REMOTE_ABORTED when
 * the peer aborted the channel. When bytes were left unacknowledged: the
 * session library's code (the session failed, or a transmission failed),
 * SORV_ERR_REMOTE_CLOSED (the peer's FIN ended the channel first) or
 * SORV_ERR_TIMEOUT (the peer fell silent). The channel is released in all
 * these cases. Refused, with the channel untouched: SORV_ERR_NOT_INITIALIZED,
 * SORV_ERR_INVALID_ID, SORV_ERR_LOCAL_ABORTED (an abort is under way),
 * SORV_ERR_NOT_CONNECTED (another destroy is under way).
 */
SORV_API int32_t Sorv_Destroy(int32_t id);
SORV_API int32_t Sorv_Abort(int32_t id);

/* Status and per-channel limits. */
SORV_API int32_t Sorv_Status_Check(int32_t id, SorvStatus *out);
SORV_API int32_t Sorv_Private_Status_Check(uint32_t code, int32_t id, SorvPrivateStatus *out);
SORV_API int32_t Sorv_Set_Max_SendBuffer_Size(int32_t id, int32_t bytes);
SORV_API int32_t Sorv_Set_Max_Pending_ACK_Number(int32_t id, uint32_t count);
/* Extension: the channel's counters and estimates. 0, or the codes of
 * Sorv_Status_Check in its order; SORV_ERR_INVALID_ARG also for a size
 * below SORV_CHANNEL_STATS_V1_SIZE. */
SORV_API int32_t Sorv_Get_Channel_Stats(int32_t id, SorvChannelStats *out);

/*
 * Congestion control of a channel's sender (an extension). Only the sender
 * changes: a peer in either mode receives from it unchanged.
 * SORV_CONGESTION_DEFAULT: the cubic window, reduced whenever a pass resends.
 * SORV_CONGESTION_MODEL: paced at a model of the path's bottleneck rate and
 * minimum round trip; random loss is repaired at once and not taken for
 * congestion. Callable any time after Sorv_Create.
 */
#define SORV_CONGESTION_DEFAULT 0
#define SORV_CONGESTION_MODEL 1
SORV_API int32_t Sorv_Set_Congestion_Mode(int32_t id, int32_t mode);

/* Data. */
SORV_API int32_t Sorv_Write(int32_t id, const void *buf, int32_t length);
SORV_API int32_t Sorv_Flush(int32_t id);
SORV_API void Sorv_Write_UrgentData(uint32_t code, int32_t id, const void *buf, int32_t length);
/*
 * Reads 1 to size bytes in order, waiting up to timeout_ms (0: one attempt)
 * for the first. A stream the peer ended with its FIN ends in
 * SORV_ERR_NOT_CONNECTED once everything is read, or SORV_ERR_REMOTE_CLOSED
 * for a read already waiting; a channel that ended any other way may have
 * lost bytes and reports it at once: SORV_ERR_REMOTE_ABORTED (an abort, a
 * RESET before any FIN, a peer fallen silent), SORV_ERR_REMOTE_EXITED, or
 * the session library's code (the session failed). SORV_ERR_INVALID_ARG for
 * a negative size or timeout, or a null buf with a positive size, before
 * anything is consumed.
 */
SORV_API int32_t Sorv_Read(int32_t id, void *buf, int32_t size, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#include "sorv_errors.h"

#endif /* SORV_H */
