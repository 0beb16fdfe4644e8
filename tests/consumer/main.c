/*
 * Consumer of the installed package: opens a channel on each side of an
 * in-process pair, moves some bytes one way, checks them and prints OK.
 */
#include <mesk_standin.h>
#include <sorv.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define BYTES 100000

struct side {
    /* Session id, set by Mesk_Pair_Create before create_channel reads it. */
    int32_t sid;
    /* Channel id, or the negative error code if creation failed. */
    int32_t id;
};

static void *create_channel(void *arg)
{
    struct side *s = arg;
    s->id = Sorv_Create(s->sid, 5000, 3);
    return NULL;
}

static int fail(const char *what, int32_t code)
{
    fprintf(stderr, "consumer: %s: %s (%d): %s\n", what, sorv_error_name(code), code,
            sorv_error_meaning(code));
    return 1;
}

int main(void)
{
    static unsigned char sent[BYTES], got[BYTES];
    struct side a, b;
    pthread_t thread;
    int32_t rc, n = 0;
    unsigned i;

    /* i * 7 alone repeats every 256 bytes; i / 251 breaks that, so byte 0 is 0 but byte 256 is 1
       (1793 mod 256). */
    for (i = 0; i < BYTES; ++i) sent[i] = (unsigned char)(i * 7 + i / 251);
    if ((rc = Sorv_Initialize()) < 0) return fail("Sorv_Initialize", rc);
    if ((rc = Mesk_Pair_Create(&a.sid, &b.sid)) < 0) return fail("Mesk_Pair_Create", rc);
    /* The two creations overlap, so neither side must finish before its peer starts. */
    pthread_create(&thread, NULL, create_channel, &b);
    create_channel(&a);
    /* b.id may be read only after the join. */
    pthread_join(thread, NULL);
    if (a.id < 0) return fail("Sorv_Create", a.id);
    if (b.id < 0) return fail("Sorv_Create", b.id);

    if ((rc = Sorv_Write(a.id, sent, BYTES)) != BYTES) return fail("Sorv_Write", rc);
    /* Pushes out a last partial packet, which the reads below would otherwise wait for. */
    if ((rc = Sorv_Flush(a.id)) < 0) return fail("Sorv_Flush", rc);
    /* A read may return fewer bytes than asked, so n accumulates until all have arrived. */
    while (n < BYTES) {
        rc = Sorv_Read(b.id, got + n, BYTES - n, 5000);
        if (rc < 0) return fail("Sorv_Read", rc);
        n += rc;
    }
    if (memcmp(sent, got, BYTES) != 0) {
        fprintf(stderr, "consumer: the bytes read differ from those written\n");
        return 1;
    }
    Sorv_Destroy(a.id);
    Sorv_Destroy(b.id);
    Sorv_DeInitialize();
    /* The pair goes last, after the channels running over it. */
    Mesk_Pair_Destroy(a.sid);
    printf("OK %s\n", Sorv_GetSorvApiVersionString());
    return 0;
}
