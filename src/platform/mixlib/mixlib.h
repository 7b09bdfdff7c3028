#pragma once

// vno's Mixmaster client library: builds type II remailer packets (1024-bit keys, and the
// 2048-4096-bit keys of 3.1 remailers), picks random remailers from the statistics, and leaves
// finished packets as files in the pool directory. The C entry points are the ones the program
// binds to; everything else about the library is internal.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message types for mix_encrypt.
#define MSG_MAIL 1
#define MSG_POST 2

// The most a message may fill: MIX_MAX_PACKETS packets, each carrying MIX_PACKET_DATA bytes of
// the message as packed (its recipient and header fields, then its text, compressed when the exit
// remailer accepts compressed messages). Larger messages are refused by mix_encrypt.
#define MIX_MAX_PACKETS 255
#define MIX_PACKET_DATA 10236

// The largest remailer data file (pubring.mix, mlist.txt, starex.txt) that is read; a larger one
// is refused whole, by the library and by the program's readers of the same files alike.
#define MIX_MAX_FILE_SIZE (16 << 20)

// A growable byte buffer. The program reads `data` as zero-terminated text (the library keeps a
// NUL after the last byte) and sets `sensitive` to 1 on every buffer it makes; a sensitive buffer
// is overwritten with zeros before its memory is released.
typedef struct BUFFER
{
    unsigned char *data; // the bytes, always followed by a NUL
    int32_t length;      // bytes in use
    int32_t size;        // bytes allocated (without the trailing NUL)
    int32_t ptr;         // read position for the library's own parsing
    int32_t reserved;
    unsigned char sensitive;
} BUFFER;

// The library's version, "3.1" or later.
const char *mix_version(void);

// Starts the library with its data directory (mix.cfg, pubring.mix, mlist.txt, starex.txt,
// mixrand.bin); creates the pool directory. Returns 0 on success, -1 on failure.
int mix_init(const char *mixdir);

// Saves the entropy state to mixrand.bin and releases the library's state.
void mix_exit(void);

// Turns a message into packets. type: MSG_MAIL or MSG_POST. chain: comma-separated remailer
// names, "*" for a random one. numcopies: how many copies along independent random choices.
// Returns 0 on success, with one line per copy and route in feedback (the chain its packets take,
// names in travel order, comma-separated; the chunks of a long message may take several routes);
// otherwise -1 and the error text in feedback.
int mix_encrypt(int type, BUFFER *message, const char *chain, int numcopies, BUFFER *feedback);

// Writes the packets of the last successful mix_encrypt into the pool directory, one file each.
// Returns 0 on success, -1 on failure.
int mix_send(void);

// Mixes a window-message event (mouse movement: msg 0x200, lparam = x | y << 16) into the
// entropy pool. Returns the percentage of the pool filled so far (0..100).
int rnd_mouse(uint32_t msg, uint32_t wparam, uint32_t lparam);

// Fills b with n strong random bytes. Returns 0 on success, -1 on failure.
int rnd_bytes(unsigned char *b, int n);

// A strong random whole number from 0 to n - 1 (0 when n <= 1).
int rnd_number(int n);

BUFFER *buf_new(void);
void buf_free(BUFFER *buffer);
// Appends len bytes (zeros when data is NULL).
void buf_append(BUFFER *buffer, const unsigned char *data, int len);

#ifdef __cplusplus
}
#endif
