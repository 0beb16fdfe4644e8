/*
 * Names and one-line meanings of the SORV_ERR_* codes, for messages.
 * Header-only so that it adds nothing to the library's exports.
 */
#ifndef SORV_ERRORS_H
#define SORV_ERRORS_H

#include <stdint.h>

/* Turns a result code into fixed text for messages: this switch gives the symbolic name, and
   sorv_error_meaning gives a sentence for the same code. Both are pure lookups that return string
   literals, so the result is never null, needs no freeing and stays valid for the whole run. The
   two switches list the same codes and must change together, or a code added to one gets only the
   generic text from the other. */
static inline const char *sorv_error_name(int32_t code)
{
    switch (code) {
    case -10000: return "SORV_ERR_NOT_INITIALIZED";
    case -10001: return "SORV_ERR_ALREADY_INITIALIZED";
    case -10002: return "SORV_ERR_NO_FREE_CHANNEL";
    case -10003: return "SORV_ERR_OUT_OF_MEMORY";
    case -10004: return "SORV_ERR_THREAD_FAILED";
    case -10006: return "SORV_ERR_NOT_CONNECTED";
    case -10007: return "SORV_ERR_TIMEOUT";
    case -10008: return "SORV_ERR_INVALID_ID";
    case -10009: return "SORV_ERR_REMOTE_CLOSED";
    case -10010: return "SORV_ERR_REMOTE_ABORTED";
    case -10011: return "SORV_ERR_LOCAL_ABORTED";
    case -10012: return "SORV_ERR_CHANNEL_EXISTS";
    case -10014: return "SORV_ERR_INVALID_ARG";
    case -10015: return "SORV_ERR_CREATE_EXITED";
    case -10016: return "SORV_ERR_REMOTE_EXITED";
    case -10017: return "SORV_ERR_SEND_BUFFER_FULL";
    case -10019: return "SORV_ERR_DEINITIALIZING";
    /* Lies far from the -10000 block, so without its own case it would fall to the default and
       read as a session library error. */
    case -14: return "SORV_ERR_BAD_SESSION_ID";
    /* Gaps in the numbering land here too: -10005 gives "session library error", while 0 and
       positive results give "no error". */
    default: return code < 0 ? "session library error" : "no error";
    }
}

static inline const char *sorv_error_meaning(int32_t code)
{
    switch (code) {
    case -10000: return "the library is not initialised";
    case -10001: return "the library is already initialised";
    case -10002: return "every channel slot is in use";
    case -10003: return "a channel buffer could not be allocated";
    case -10004: return "the channel's sender thread could not be started";
    case -10006: return "the channel is not connected (not yet created, closing, or closed)";
    case -10007: return "the operation timed out";
    case -10008: return "no such channel";
    case -10009: return "the peer closed its side and nothing is left to read";
    case -10010: return "the peer aborted the channel";
    case -10011: return "the channel is being aborted locally";
    case -10012: return "a channel already exists on this session and session channel";
    case -10014: return "an argument is invalid";
    case -10015: return "the creation was abandoned (Sorv_Create_Exit)";
    case -10016: return "the peer abandoned its creation";
    case -10017: return "the write would exceed the channel's send-buffer limit";
    case -10019: return "another de-initialisation is running";
    case -14: return "the session id is negative";
    /* Session library codes are not told apart: -1007 (MESK_ERR_TIMEOUT) gets this general text,
       unlike -10007 above. */
    default: return code < 0 ? "error reported by the session library" : "success";
    }
}

#endif /* SORV_ERRORS_H */
