/*
 * transfer: send a file's worth of bytes over a Sorv channel and read them
 * back on the other side.
 *
 * Both peers live in this one process here, joined by the session
 * stand-in's in-process pair; with real sessions each peer would run the
 * same calls in its own process, on a session id its session library gave it.
 *
 *   transfer [bytes]     (default 4 MiB)
 *
 * Every Sorv_ call returns a negative code on failure; sorv_error_name()
 * turns it into its name.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mesk_standin.h"
#include "sorv.h"

#define SESSION_CHANNEL 1        /* both peers open the same session channel */
#define CREATE_TIMEOUT_MS 5000
#define CHUNK (64 * 1024)

static int fail(const char *what, int32_t code)
{
    fprintf(stderr, "transfer: %s failed: %s (%d): %s\n", what, sorv_error_name(code), code,
            sorv_error_meaning(code));
    return 1;
}

/* The byte at position i of what we send: easy to check on arrival. */
static uint8_t pattern(uint64_t i) { return (uint8_t)(i * 131u + (i >> 12)); }

/* Sorv_Create blocks until the peer's creation meets it, so each peer
 * creates on its own thread. */
struct create_call {
    int32_t sid;
    int32_t result; /* the ChannelId, or an error code */
};

static void *create_channel(void *arg)
{
    struct create_call *c = arg;
    c->result = Sorv_Create(c->sid, CREATE_TIMEOUT_MS, SESSION_CHANNEL);
    return NULL;
}

/* The receiving peer: reads until the sender's graceful close ends the
 * stream, checking every byte. */
struct receiver {
    int32_t channel;
    uint64_t received;
    uint64_t mismatches;
    int32_t end; /* the code that ended the stream */
};

static void *receive_all(void *arg)
{
    struct receiver *r = arg;
    static uint8_t buf[CHUNK];
    for (;;) {
        int32_t n = Sorv_Read(r->channel, buf, CHUNK, 1000);
        if (n == SORV_ERR_TIMEOUT) continue; /* nothing yet: wait again */
        if (n < 0) {
            /* After the sender's FIN: NOT_CONNECTED once everything was
             * read, or REMOTE_CLOSED for a read that was already waiting. */
            r->end = n;
            return NULL;
        }
        for (int32_t i = 0; i < n; ++i)
            if (buf[i] != pattern(r->received + (uint64_t)i)) ++r->mismatches;
        r->received += (uint64_t)n;
    }
}

/* The sending peer: writes everything, then closes gracefully. Sorv_Write
 * takes a call's bytes whole and blocks while much is unacknowledged;
 * Sorv_Destroy returns once the peer has everything, the FIN included. */
static int send_all(int32_t channel, uint64_t total)
{
    static uint8_t buf[CHUNK];
    for (uint64_t sent = 0; sent < total;) {
        int32_t n = total - sent < CHUNK ? (int32_t)(total - sent) : CHUNK;
        for (int32_t i = 0; i < n; ++i) buf[i] = pattern(sent + (uint64_t)i);
        int32_t rc = Sorv_Write(channel, buf, n);
        if (rc < 0) return fail("Sorv_Write", rc);
        sent += (uint64_t)n;
    }
    int32_t rc = Sorv_Destroy(channel);
    return rc < 0 ? fail("Sorv_Destroy", rc) : 0;
}

/* The byte count of the command line: decimal digits only, so that a typo
 * is refused instead of read as 0. Returns 0 when it is not a count. */
static int parse_count(const char *text, uint64_t *out)
{
    if (text[0] < '0' || text[0] > '9') return 0;
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    *out = (uint64_t)v;
    return 1;
}

int main(int argc, char **argv)
{
    uint64_t total = 4u * 1024 * 1024;
    if (argc > 2 || (argc == 2 && !parse_count(argv[1], &total))) {
        fprintf(stderr, "usage: transfer [bytes]   (a decimal count, default 4194304)\n");
        return 2;
    }
    int status = 1;

    int32_t rc = Sorv_Initialize(); /* allocates the channel table */
    if (rc < 0) return fail("Sorv_Initialize", rc);

    int32_t sid_sender = -1, sid_receiver = -1;
    rc = Mesk_Pair_Create(&sid_sender, &sid_receiver);
    if (rc < 0) {
        fprintf(stderr, "transfer: Mesk_Pair_Create failed: %d\n", rc);
        Sorv_DeInitialize();
        return 1;
    }

    /* Open the channel on both peers at once. */
    struct create_call other = {sid_receiver, 0};
    pthread_t creator;
    pthread_create(&creator, NULL, create_channel, &other);
    int32_t sender = Sorv_Create(sid_sender, CREATE_TIMEOUT_MS, SESSION_CHANNEL);
    pthread_join(creator, NULL);
    if (sender < 0) {
        fail("Sorv_Create (sender)", sender);
        goto out;
    }
    if (other.result < 0) {
        fail("Sorv_Create (receiver)", other.result);
        goto out;
    }

    struct receiver r = {other.result, 0, 0, 0};
    pthread_t reading;
    pthread_create(&reading, NULL, receive_all, &r);
    int send_failed = send_all(sender, total);
    pthread_join(reading, NULL);

    /* The receiver closes its side too; the peer has gone already. */
    rc = Sorv_Destroy(r.channel);
    if (rc < 0) fail("Sorv_Destroy (receiver)", rc);

    if (r.end != SORV_ERR_NOT_CONNECTED && r.end != SORV_ERR_REMOTE_CLOSED) fail("Sorv_Read", r.end);
    printf("transfer: sent %llu bytes, received %llu, %llu wrong\n", (unsigned long long)total,
           (unsigned long long)r.received, (unsigned long long)r.mismatches);
    status = send_failed || r.received != total || r.mismatches != 0;

out:
    Sorv_DeInitialize(); /* aborts whatever is still open, frees the table */
    Mesk_Pair_Destroy(sid_sender);
    return status;
}
