/**
 * @file sorv.h
 * @brief Sorv: reliable, ordered, flow-controlled byte streams ("channels")
 * over an unreliable datagram session transport.
 *
 * Every function returns a signed 32-bit result: zero or a positive value on
 * success, a negative SORV_ERR_* code (or a code of the session library,
 * passed through unchanged) on failure. Nothing here throws. Where a
 * function lists its error codes, they are in the order it checks for them:
 * when two apply, the earlier one is returned.
 *
 * A channel is identified by a ChannelId, the index of its slot in the
 * library's channel table, returned by Sorv_Create and taken by every
 * per-channel function as @c id.
 */
#ifndef SORV_H
#define SORV_H

#include <stddef.h>
#include <stdint.h>

/** @cond SORV_INTERNAL */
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
/** @endcond */

/** @name Error codes
 * Negative results; sorv_error_name() and sorv_error_meaning() (sorv_errors.h)
 * give their names and meanings.
 * @{ */
#define SORV_ERR_NOT_INITIALIZED (-10000)     /**< the library is not initialised (or is being de-initialised) */
#define SORV_ERR_ALREADY_INITIALIZED (-10001) /**< Sorv_Initialize twice */
#define SORV_ERR_NO_FREE_CHANNEL (-10002)     /**< every channel slot is in use */
#define SORV_ERR_OUT_OF_MEMORY (-10003)       /**< a buffer or packet could not be allocated */
#define SORV_ERR_THREAD_FAILED (-10004)       /**< the channel's sender thread could not be started */
#define SORV_ERR_NOT_CONNECTED (-10006)       /**< not yet created, closing, or closed */
#define SORV_ERR_TIMEOUT (-10007)             /**< the handshake or a read timed out; a peer fell silent */
#define SORV_ERR_INVALID_ID (-10008)          /**< no such channel */
#define SORV_ERR_REMOTE_CLOSED (-10009)       /**< the peer closed its side */
#define SORV_ERR_REMOTE_ABORTED (-10010)      /**< the peer aborted the channel, or ended it without a graceful close */
#define SORV_ERR_LOCAL_ABORTED (-10011)       /**< the channel is being aborted here */
#define SORV_ERR_CHANNEL_EXISTS (-10012)      /**< a channel already exists on this session and session channel */
#define SORV_ERR_INVALID_ARG (-10014)         /**< a bad argument */
#define SORV_ERR_CREATE_EXITED (-10015)       /**< the creation was abandoned with Sorv_Create_Exit */
#define SORV_ERR_REMOTE_EXITED (-10016)       /**< the peer abandoned its creation */
#define SORV_ERR_SEND_BUFFER_FULL (-10017)    /**< the write would exceed the channel's hard send-buffer limit */
#define SORV_ERR_DEINITIALIZING (-10019)      /**< another Sorv_DeInitialize is running */

/** Returned by Sorv_Create for a negative session id. */
#define SORV_ERR_BAD_SESSION_ID (-14)
/** @} */

/** The largest slot count Sorv_Set_Max_Channel_Number accepts. */
#define SORV_MAX_CHANNEL_NUMBER 65535

/** Status of one channel, filled by Sorv_Status_Check. */
typedef struct SorvStatus {
    uint16_t silent_rounds; /**< keep-alive rounds since the peer was last heard */
    uint16_t silent_limit;  /**< rounds of silence after which the channel ends (120) */
    uint32_t unacked_bytes; /**< payload bytes packetised and not yet acknowledged */
    uint32_t unread_bytes;  /**< payload bytes received and not yet read */
} SorvStatus;

/** The private status adds two internal figures (Sorv_Private_Status_Check). */
typedef struct SorvPrivateStatus {
    uint16_t silent_rounds; /**< as in SorvStatus */
    uint16_t silent_limit;  /**< as in SorvStatus */
    uint32_t unacked_bytes; /**< as in SorvStatus */
    uint32_t unread_bytes;  /**< as in SorvStatus */
    uint16_t window;        /**< congestion window, packets */
    uint16_t created_count; /**< low 16 bits of the channels created since load */
} SorvPrivateStatus;

/** Acknowledgements of one direction, by kind. */
typedef struct SorvAckCounts {
    uint64_t data_ack;   /**< DATA_ACK: one DATA packet (peers below version 5) */
    uint64_t cum_ack;    /**< CUM_ACK: everything up to a packet */
    uint64_t sack;       /**< SACK: a run beyond a gap */
    uint64_t urgent_ack; /**< URGENT_ACK: one URGENT packet */
    uint64_t fin_ack;    /**< FIN_ACK: the peer's graceful close */
    uint64_t hello_ack;  /**< HELLO_ACK: a handshake or keep-alive HELLO */
    uint64_t abort_ack;  /**< ABORT_ACK: an abort */
} SorvAckCounts;

/** Statistics of one channel, filled by Sorv_Get_Channel_Stats (an extension
 * of the API: later versions may add fields at the end). The caller sets
 * size to the size of the record it passes, at least
 * SORV_CHANNEL_STATS_V1_SIZE; the call fills the fields it knows and leaves
 * size and any bytes beyond them as they were. Counters start at zero when
 * the channel is created. */
typedef struct SorvChannelStats {
    uint32_t size;                /**< set by the caller: sizeof(SorvChannelStats) */
    uint32_t reserved;            /**< not written */
    uint64_t data_packets_sent;   /**< DATA and URGENT packets sent, first transmissions */
    uint64_t data_packets_retransmitted; /**< their second and later transmissions */
    uint64_t bytes_written;       /**< accepted by Sorv_Write */
    uint64_t bytes_acked;         /**< payload bytes the peer acknowledged */
    uint64_t bytes_read;          /**< returned by Sorv_Read */
    uint32_t srtt_us;             /**< smoothed round trip; 0 before the first sample */
    uint32_t rttvar_us;           /**< round-trip variation */
    uint32_t rto_us;              /**< retransmission timeout */
    uint32_t cwnd_packets;        /**< congestion window */
    uint32_t in_flight_packets;   /**< packets in the send list, sent or not */
    uint32_t unacked_bytes;       /**< payload bytes in the send list (as SorvStatus) */
    uint32_t unread_bytes;        /**< received and not yet read (as SorvStatus) */
    uint32_t reserved2;           /**< not written */
    SorvAckCounts acks_sent;      /**< acknowledgements this side sent, by kind */
    SorvAckCounts acks_received;  /**< acknowledgements this side received, by kind */
} SorvChannelStats;

/** The size of the first version of SorvChannelStats: the smallest size a caller may pass. */
#define SORV_CHANNEL_STATS_V1_SIZE 192u

/** Log attributes, handed unchanged to the session library's logger. */
typedef struct SorvLogAttr {
    uint32_t value[6]; /**< the logger's attribute words; value[0] is the level */
} SorvLogAttr;

/** @cond SORV_INTERNAL */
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
/** @endcond */

/** @name Library state and settings
 * @{ */

/**
 * Allocates the channel table; call once per process before any channel.
 * @return the slot count (Sorv_Set_Max_Channel_Number), or
 *   SORV_ERR_ALREADY_INITIALIZED (initialised, or being de-initialised),
 *   SORV_ERR_OUT_OF_MEMORY (the table could not be allocated; the library
 *   stays uninitialised).
 */
SORV_API int32_t Sorv_Initialize(void);
/**
 * Aborts every open channel (ABORT and RESET to each peer), ends waiting
 * creations and calls, and frees the channel table.
 * @return 0, or SORV_ERR_NOT_INITIALIZED, SORV_ERR_DEINITIALIZING (another
 *   de-initialisation is running).
 */
SORV_API int32_t Sorv_DeInitialize(void);
/**
 * Sets the number of channel slots that the next Sorv_Initialize allocates.
 * @param count 1..SORV_MAX_CHANNEL_NUMBER; 0 only reads the count. A count
 *   below 0 or above SORV_MAX_CHANNEL_NUMBER, or any change while the
 *   library is initialised, is refused and the count in force is kept.
 * @return the slot count in force afterwards (never an error code).
 */
SORV_API int32_t Sorv_Set_Max_Channel_Number(int32_t count);
/**
 * Sets the payload size of the channels created from now on.
 * @param size payload bytes per packet, 100..1280.
 * @return 0, or SORV_ERR_INVALID_ARG (size outside 100..1280; the setting
 *   is kept).
 */
SORV_API int32_t Sorv_Set_MaxPacketDataSize(int32_t size);
/**
 * The API version as a number.
 * @return the version, 0x03030004 for 3.3.0.4.
 */
SORV_API int32_t Sorv_GetSorvApiVer(void);
/**
 * The API version as text.
 * @return a static string, never null.
 */
SORV_API const char *Sorv_GetSorvApiVersionString(void);
/**
 * Sets the log file of the library's module in the session library's logger.
 * @param path the file, as the logger takes it.
 * @param value the logger's setting word for it.
 * @return the logger's result, unchanged (a negative code of the session
 *   library on failure).
 */
SORV_API int32_t Sorv_Set_Log_Path(const char *path, int32_t value);
/**
 * Sets the log attributes of the library's module in the session library's
 * logger.
 * @param attr the attribute record, handed over unchanged.
 * @return the logger's result, or SORV_ERR_INVALID_ARG where the logger
 *   refuses the record (a level above its highest); other negative results
 *   are the logger's codes.
 */
SORV_API int32_t Sorv_Set_Log_Attr(SorvLogAttr attr);
/** @} */

/** @name Channel creation and closing
 * @{ */

/**
 * Opens a channel on a session channel that both peers have, and waits for
 * the handshake: both peers call it.
 * @param sid the session, 0 or more.
 * @param timeout_ms the longest wait for the handshake; 0 waits without end,
 *   until the handshake completes, fails or Sorv_Create_Exit abandons it.
 * @param session_channel 0..31.
 * @return the channel id (0 or more), or SORV_ERR_NOT_INITIALIZED (also
 *   while de-initialising), SORV_ERR_BAD_SESSION_ID (sid below 0),
 *   SORV_ERR_INVALID_ARG (session channel 32 or above, at once),
 *   SORV_ERR_NO_FREE_CHANNEL, SORV_ERR_CHANNEL_EXISTS,
 *   SORV_ERR_OUT_OF_MEMORY, SORV_ERR_THREAD_FAILED; then, from the wait:
 *   SORV_ERR_CREATE_EXITED (abandoned here, or the library is being
 *   de-initialised), SORV_ERR_REMOTE_EXITED (the peer abandoned its
 *   creation), a session library code (the session failed), the channel's
 *   error or SORV_ERR_TIMEOUT.
 */
SORV_API int32_t Sorv_Create(int32_t sid, uint32_t timeout_ms, uint8_t session_channel);
/**
 * Abandons the creation that another thread waits for in Sorv_Create on
 * this session and session channel, and tells the peer (EXIT, then RESET).
 * @param sid the session, 0 or more.
 * @param session_channel 0..31.
 * @return 0 once the channel is marked and EXIT and RESET are sent, or
 *   SORV_ERR_INVALID_ARG (sid below 0, session channel 32 or above),
 *   SORV_ERR_INVALID_ID (the library is not initialised or is being
 *   de-initialised, or no channel has this session and session channel).
 */
SORV_API int32_t Sorv_Create_Exit(int32_t sid, uint8_t session_channel);
/**
 * Graceful close: delivers what was written, then a FIN, and releases the
 * channel.
 * @param id the channel.
 * @return 0 only when the peer acknowledged every byte written (a FIN it
 *   leaves unanswered does not matter); SORV_ERR_REMOTE_ABORTED when the
 *   peer aborted the channel. When bytes were left unacknowledged: the
 *   session library's code (the session failed, or a transmission failed),
 *   SORV_ERR_REMOTE_CLOSED (the peer's FIN ended the channel first) or
 *   SORV_ERR_TIMEOUT (the peer fell silent). The channel is released in all
 *   these cases. Refused, with the channel untouched, in this order:
 *   SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID (out of range, not in use or not created),
 *   SORV_ERR_LOCAL_ABORTED (an abort is under way), SORV_ERR_NOT_CONNECTED
 *   (another destroy is under way).
 */
SORV_API int32_t Sorv_Destroy(int32_t id);
/**
 * Closes the channel at once: ABORT and RESET to the peer, what is unsent
 * or unread is dropped, the channel is released.
 * @param id the channel.
 * @return 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID, SORV_ERR_LOCAL_ABORTED (another abort is under
 *   way), SORV_ERR_NOT_CONNECTED (a destroy is under way), as Sorv_Destroy.
 */
SORV_API int32_t Sorv_Abort(int32_t id);
/** @} */

/** @name Status and per-channel limits
 * @{ */

/**
 * The channel's keep-alive and buffer figures. Works on every allocated
 * channel: during a creation still waiting, and after a close for as long
 * as its sender thread runs.
 * @param id the channel.
 * @param out filled with the four fields of SorvStatus, and nothing beyond.
 * @return 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID (out of range, or the slot is not in use),
 *   SORV_ERR_NOT_CONNECTED (closed and its sender thread ended),
 *   SORV_ERR_INVALID_ARG (out is null).
 */
SORV_API int32_t Sorv_Status_Check(int32_t id, SorvStatus *out);
/**
 * Sorv_Status_Check with two internal figures, behind an access code.
 * @param code the private access value; any other value makes the call
 *   return 0 without any effect.
 * @param id the channel.
 * @param out filled as by Sorv_Status_Check, plus the congestion window and
 *   the low 16 bits of the channels created.
 * @return 0, or the codes of Sorv_Status_Check in its order.
 */
SORV_API int32_t Sorv_Private_Status_Check(uint32_t code, int32_t id, SorvPrivateStatus *out);
/**
 * Sets the channel's send-buffer limit, from its next write.
 * @param id the channel.
 * @param bytes above 0, a hard limit (a write beyond it fails with
 *   SORV_ERR_SEND_BUFFER_FULL); -1 (the default), writes wait while more
 *   than 1048576 bytes are unacknowledged; 0 and other negative values, no
 *   limit.
 * @return 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID (out of range), the channel's pending error,
 *   SORV_ERR_INVALID_ID (not in use, or not open).
 */
SORV_API int32_t Sorv_Set_Max_SendBuffer_Size(int32_t id, int32_t bytes);
/**
 * Delayed acknowledgements: how many in-order packets may wait for one
 * CUM_ACK, from the next DATA that arrives.
 * @param id the channel.
 * @param count packets that may wait; 0 acknowledges every packet at once.
 * @return 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID, SORV_ERR_NOT_CONNECTED, as Sorv_Status_Check.
 */
SORV_API int32_t Sorv_Set_Max_Pending_ACK_Number(int32_t id, uint32_t count);
/**
 * Extension: the channel's counters and estimates, read together under the
 * library's lock.
 * @param id the channel.
 * @param out a record whose size the caller has set, at least
 *   SORV_CHANNEL_STATS_V1_SIZE; the call fills the fields it knows and
 *   leaves size and any bytes beyond them as they were.
 * @return 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID, SORV_ERR_NOT_CONNECTED, as Sorv_Status_Check;
 *   SORV_ERR_INVALID_ARG (out is null, or its size is below
 *   SORV_CHANNEL_STATS_V1_SIZE).
 */
SORV_API int32_t Sorv_Get_Channel_Stats(int32_t id, SorvChannelStats *out);
/** @} */

/** @name Congestion control (an extension)
 * Only the sender changes: a peer in either mode receives from it unchanged.
 * @{ */
/** The cubic window, reduced whenever a retransmission pass resends (what a channel starts with). */
#define SORV_CONGESTION_DEFAULT 0
/** Paced at a model of the path's bottleneck rate and minimum round trip;
 * random loss is repaired at once and not taken for congestion. */
#define SORV_CONGESTION_MODEL 1
/**
 * Selects how the channel's sender decides when to send; callable any time
 * after Sorv_Create. The packets in flight stay; the next transmission
 * follows the new mode.
 * @param id the channel.
 * @param mode SORV_CONGESTION_DEFAULT or SORV_CONGESTION_MODEL.
 * @return 0, or SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID (out of range, or no created channel there),
 *   SORV_ERR_INVALID_ARG (another mode).
 */
SORV_API int32_t Sorv_Set_Congestion_Mode(int32_t id, int32_t mode);
/** @} */

/** @name Data
 * @{ */

/**
 * Queues bytes for the channel: whole, or not at all. With the default
 * send-buffer limit it waits while more than 1 MiB is unacknowledged.
 * @param id the channel.
 * @param buf the bytes; may be null only when length is 0.
 * @param length 0 or more bytes.
 * @return length, or fewer when a packet could not be built for lack of
 *   memory (the bytes not counted were not taken), or
 *   SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID (out of range), the channel's pending error,
 *   SORV_ERR_INVALID_ID (not in use, not open or closed),
 *   SORV_ERR_NOT_CONNECTED (handshake not complete), SORV_ERR_INVALID_ARG
 *   (negative length, or no buffer with a positive length);
 *   then, from the send-buffer limit: SORV_ERR_SEND_BUFFER_FULL (a hard
 *   limit; the call returns 5 ms later), or, while it waits,
 *   SORV_ERR_NOT_CONNECTED (the channel closes) or the session's code;
 *   finally SORV_ERR_OUT_OF_MEMORY (nothing taken).
 */
SORV_API int32_t Sorv_Write(int32_t id, const void *buf, int32_t length);
/**
 * Turns the bytes waiting in the channel's partly filled packet into a
 * packet now, instead of when it fills.
 * @param id the channel.
 * @return 0, or the codes of Sorv_Write's checks before its limit
 *   (SORV_ERR_NOT_INITIALIZED, SORV_ERR_INVALID_ID, the pending error,
 *   SORV_ERR_INVALID_ID, SORV_ERR_NOT_CONNECTED), or SORV_ERR_OUT_OF_MEMORY
 *   (the bytes stay for a later attempt).
 */
SORV_API int32_t Sorv_Flush(int32_t id);
/**
 * Sends bytes as one URGENT packet behind what is pending (acknowledged
 * packet by packet), behind an access code. It reports nothing: it does
 * nothing with a wrong code, on a channel that is not open or has a pending
 * error, for a negative length, no buffer, or more bytes than a packet
 * holds, and when the pending bytes cannot be packetised first. Bytes whose
 * URGENT packet cannot be built for lack of memory stay pending and leave
 * as ordinary data.
 * @param code the private access value.
 * @param id the channel.
 * @param buf the bytes.
 * @param length up to the channel's payload size.
 */
SORV_API void Sorv_Write_UrgentData(uint32_t code, int32_t id, const void *buf, int32_t length);
/**
 * Reads 1 to size bytes in order, waiting for the first. A stream the peer
 * ended with its FIN ends in SORV_ERR_NOT_CONNECTED once everything is read,
 * or SORV_ERR_REMOTE_CLOSED for a read already waiting; a channel that
 * ended any other way may have lost bytes and reports it at once.
 * @param id the channel.
 * @param buf where the bytes go; may be null only when size is 0.
 * @param size room in buf, 0 or more.
 * @param timeout_ms the longest wait for the first byte; 0 makes one attempt.
 * @return the bytes delivered (1 to size), or, before anything is
 *   consumed: SORV_ERR_NOT_INITIALIZED (also while de-initialising),
 *   SORV_ERR_INVALID_ID (out of range, or not in use),
 *   SORV_ERR_REMOTE_ABORTED (the peer aborted), the channel's error (a
 *   session library code: the session failed), SORV_ERR_INVALID_ARG (a
 *   negative size or timeout, or a null buf with a positive size),
 *   SORV_ERR_LOCAL_ABORTED, SORV_ERR_REMOTE_EXITED or
 *   SORV_ERR_REMOTE_ABORTED (the stream was cut short: a RESET before any
 *   FIN, a peer fallen silent), SORV_ERR_NOT_CONNECTED (closed with nothing
 *   in order left), SORV_ERR_REMOTE_CLOSED (the FIN came and nothing is
 *   left); while waiting, the same codes as they arise, the session's code,
 *   SORV_ERR_INVALID_ID (released meanwhile) or SORV_ERR_TIMEOUT.
 */
SORV_API int32_t Sorv_Read(int32_t id, void *buf, int32_t size, int32_t timeout_ms);
/** @} */

/** @cond SORV_INTERNAL */
#ifdef __cplusplus
}
#endif
/** @endcond */

#include "sorv_errors.h"

#endif /* SORV_H */
