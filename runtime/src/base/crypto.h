// crypto.h — Message digests over byte ranges: SHA-1 and SHA-256 (FIPS
// 180-4), HMAC-SHA256 (RFC 2104, 64-byte blocks, a longer key replaced by
// its digest), a comparison of equal-length byte ranges whose time does not
// depend on the bytes, and the builtins sha1 (85), sha256 (86) and
// hmac_sha256 (87) over Bytes values.
//
// Every digest is computed in one call over the whole input: nothing is
// streamed or kept between calls, and the functions keep no state, so any
// shard may call them at once. SHA-256 uses the processor's SHA extensions
// when it has them (chosen once per process) and portable code otherwise;
// both give the same bits.
#pragma once
#include <stddef.h>
#include <stdint.h>

void ks_sha1(const uint8_t* p, size_t n, uint8_t out[20]);
void ks_sha256(const uint8_t* p, size_t n, uint8_t out[32]);
void ks_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len,
                    uint8_t out[32]);

// 1 when the n bytes at a and b are equal, else 0; reads every byte of both
// whatever they hold, so the time tells nothing about where they differ.
// SHA-256 through the portable block function whatever the processor
// (the tests hold it against the accelerated one).
void ks_sha256_portable(const uint8_t* p, size_t n, uint8_t out[32]);

int ks_ct_equal(const uint8_t* a, const uint8_t* b, size_t n);

