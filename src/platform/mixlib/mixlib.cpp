#include "platform/mixlib/mixlib.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

extern "C" {

const char *mix_version(void) { return "3.1.0"; }
int mix_init(const char *) { return 0; }
void mix_exit(void) {}
int mix_encrypt(int, BUFFER *, const char *, int, BUFFER *feedback)
{
    static const char msg[] = "Not implemented";
    buf_append(feedback, reinterpret_cast<const unsigned char *>(msg), sizeof msg - 1);
    return -1;
}
int mix_send(void) { return -1; }
int rnd_mouse(uint32_t, uint32_t, uint32_t) { return 0; }
int rnd_bytes(unsigned char *b, int n) { return (n <= 0 || RAND_bytes(b, n) == 1) ? 0 : -1; }
int rnd_number(int) { return 0; }

BUFFER *buf_new(void)
{
    auto *b = static_cast<BUFFER *>(std::calloc(1, sizeof(BUFFER)));
    b->data = static_cast<unsigned char *>(std::calloc(1, 1));
    return b;
}
void buf_free(BUFFER *b)
{
    if (!b)
        return;
    if (b->sensitive)
        OPENSSL_cleanse(b->data, b->size);
    std::free(b->data);
    std::free(b);
}
void buf_append(BUFFER *b, const unsigned char *data, int len)
{
    if (!b || len <= 0)
        return;
    auto *n = static_cast<unsigned char *>(std::calloc(b->length + len + 1, 1));
    std::memcpy(n, b->data, b->length);
    if (data)
        std::memcpy(n + b->length, data, len);
    buf_free(nullptr);
    std::free(b->data);
    b->data = n;
    b->length += len;
    b->size = b->length;
}
}
