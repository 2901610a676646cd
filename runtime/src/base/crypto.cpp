// crypto.cpp — SHA-1, SHA-256, HMAC-SHA256 and the digest builtins.
#include "crypto.h"

#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif


// Computes SHA-1, SHA-256 and HMAC-SHA256, each in one call with its context on the stack. A
// digest puts a start state and a block function into md_ctx, feeds bytes through md_update and
// ends with md_final, which pads and writes the state out big-endian. SHA-256 takes its block
// function from a cached choice made for the processor, the only mutable state shared between
// calls. HMAC runs two such digests, the second over the result of the first.
static inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// As with rol32, n must stay within 1..31, since at 0 the other shift would be by 32, which is
// undefined.
static inline uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Built from single bytes, so p needs no alignment and the host's byte order does not matter.
static inline uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// ---- the shared Merkle-Damgard frame ----

// Processes `blocks` consecutive 64-byte blocks into the state.
typedef void (*block_fn)(uint32_t* state, const uint8_t* p, size_t blocks);

// One digest over pieces: feeds whole blocks straight from the input and
// pads the tail as both algorithms do (0x80, zeros, the bit length as a
// big-endian 64-bit number ending a block).
struct md_ctx {
  // SHA-1 uses only the first five words.
  uint32_t state[8];
  uint8_t buf[64];
  // Bytes waiting in buf, 0..63 between calls, as a full block is processed at once.
  size_t buf_len;
  uint64_t total;
  block_fn fn;
};

// With 60 bytes waiting and 100 more given, 4 complete the buffered block, 64 go straight from the
// input and 32 are kept.
static void md_update(md_ctx* c, const uint8_t* p, size_t n) {
  c->total += n;
  if (c->buf_len) {
    size_t take = 64 - c->buf_len < n ? 64 - c->buf_len : n;
    memcpy(c->buf + c->buf_len, p, take);
    c->buf_len += take;
    p += take;
    n -= take;
    // Also taken when n is 0. Going on would set buf_len to 0 and lose the waiting bytes.
    if (c->buf_len < 64) return;
    c->fn(c->state, c->buf, 1);
    c->buf_len = 0;
  }
  if (n >= 64) {
    c->fn(c->state, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n) memcpy(c->buf, p, n);
  c->buf_len = n;
}

static void md_final(md_ctx* c, uint8_t* out, int words) {
  uint64_t bits = c->total * 8;
  uint8_t pad[128];
  size_t n = c->buf_len;
  memcpy(pad, c->buf, n);
  pad[n++] = 0x80;
  // n already counts the 0x80 byte, and 8 bytes must remain for the length. A 55-byte tail gives n
  // = 56 and one block; a 56-byte tail gives 57 and needs two.
  size_t len = n <= 56 ? 64 : 128;
  memset(pad + n, 0, len - n);
  for (int i = 0; i < 8; i++) pad[len - 1 - i] = (uint8_t)(bits >> (8 * i));
  c->fn(c->state, pad, len / 64);
  for (int i = 0; i < words; i++) put_be32(out + 4 * i, c->state[i]);
}

// ---- SHA-1 ----

static void sha1_block(uint32_t* s, const uint8_t* p, size_t blocks) {
  for (; blocks--; p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = be32(p + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
// Keeps the 80-word schedule in a ring of 16. Modulo 16, the offsets 13, 8, 2 and 0 are the words
// 3, 8, 14 and 16 back; for i = 16 those are slots 13, 8, 2 and 0, and slot 0 is then overwritten.
#define KS_SHA1_W(i) (w[(i) & 15] = rol32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// wi must be evaluated exactly once and in round order, because KS_SHA1_W writes to the ring.
#define KS_SHA1_STEP(f, k, wi)                         \
  do {                                                 \
    uint32_t t_ = rol32(a, 5) + (f) + e + (k) + (wi); \
    e = d;                                             \
    d = c;                                             \
    c = rol32(b, 30);                                  \
    b = a;                                             \
    a = t_;                                            \
  } while (0)
    for (int i = 0; i < 16; i++) KS_SHA1_STEP((b & c) | (~b & d), 0x5A827999u, w[i]);
    for (int i = 16; i < 20; i++) KS_SHA1_STEP((b & c) | (~b & d), 0x5A827999u, KS_SHA1_W(i));
    for (int i = 20; i < 40; i++) KS_SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, KS_SHA1_W(i));
    for (int i = 40; i < 60; i++) KS_SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, KS_SHA1_W(i));
    for (int i = 60; i < 80; i++) KS_SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, KS_SHA1_W(i));
#undef KS_SHA1_STEP
#undef KS_SHA1_W
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
  }
}

void ks_sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  md_ctx c = {{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u, 0, 0, 0}, {}, 0, 0, sha1_block};
  md_update(&c, p, n);
  md_final(&c, out, 5);
}

// ---- SHA-256 ----

static const uint32_t K256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

static const uint32_t H256[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

static void sha256_block_portable(uint32_t* s, const uint8_t* p, size_t blocks) {
  for (; blocks--; p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = be32(p + 4 * i);
    // Each word needs those 16, 15, 7 and 2 places back, so the first one, w[16], comes from w[0],
    // w[1], w[9] and w[14].
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
      uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from h down to a, so each variable is read before it is overwritten; e
      // needs the old d.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
}

#if defined(__x86_64__)
// The SHA extensions keep the state as the two lane groups ABEF and CDGH;
// each sha256rnds2 does two rounds, each msg1/msg2 pair extends the
// schedule by four words. Group g (rounds 4g..4g+3) uses W[g % 4]; the
// words of group g + 1 are finished during group g, those of g + 3 begun.
__attribute__((target("sha,sse4.1,ssse3"))) static void sha256_block_shani(uint32_t* s, const uint8_t* p,
                                                                           size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, turning big-endian message words into native ones.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128((const __m128i*)&s[0]);
  __m128i st1 = _mm_loadu_si128((const __m128i*)&s[4]);
  // These four steps regroup the words from ABCD and EFGH into ABEF (st0) and CDGH (st1).
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  st1 = _mm_shuffle_epi32(st1, 0x1B);
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);
  for (; blocks--; p += 64) {
    __m128i save0 = st0, save1 = st1;
    __m128i w[4];
    for (int i = 0; i < 4; i++) w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), mask);
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      __m128i m = _mm_add_epi32(w[g & 3], _mm_loadu_si128((const __m128i*)&K256[4 * g]));
      // Uses the low two words of m and returns the new ABEF, while the old ABEF serves as the new
      // CDGH. The two variables thus swap roles, and the second call swaps them back.
      st1 = _mm_sha256rnds2_epu32(st1, st0, m);
      if (g >= 3 && g <= 14) {
        // Picks the words 7 back from the group being finished. It must read w[(g - 1) & 3] before
        // the msg1 step below overwrites that slot.
        __m128i t = _mm_alignr_epi8(w[g & 3], w[(g - 1) & 3], 4);
        w[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) & 3], t), w[g & 3]);
      }
      // Brings the upper two words down for the second pair of rounds.
      m = _mm_shuffle_epi32(m, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, m);
      // Stops at g = 12, which begins group 15, the last one.
      if (g >= 1 && g <= 12) w[(g - 1) & 3] = _mm_sha256msg1_epu32(w[(g - 1) & 3], w[g & 3]);
    }
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
  }
  // Undoes the regrouping, so s again holds A to H in order, as the portable function leaves it.
  tmp = _mm_shuffle_epi32(st0, 0x1B);
  st1 = _mm_shuffle_epi32(st1, 0xB1);
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);
  st1 = _mm_alignr_epi8(st1, tmp, 8);
  _mm_storeu_si128((__m128i*)&s[0], st0);
  _mm_storeu_si128((__m128i*)&s[4], st1);
}

// CPUID leaf 7: SHA in EBX bit 29; SSSE3 and SSE4.1 in leaf 1 ECX bits 9 and 19.
static int cpu_has_sha(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  // All of these are required, since sha256_block_shani would hit an illegal instruction on a
  // processor lacking one.
  if (!(c & (1u << 9)) || !(c & (1u << 19))) return 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return (b >> 29) & 1;
}
#endif

// The block function of this processor, chosen on first use. Any thread
// may race to set it: every one stores the same value.
static block_fn sha256_blocks(void) {
#if defined(__x86_64__)
  static block_fn chosen = nullptr;
  // Relaxed order is enough, as the pointer leads to code and publishes no other data.
  block_fn f = __atomic_load_n(&chosen, __ATOMIC_RELAXED);
  if (!f) {
    f = cpu_has_sha() ? sha256_block_shani : sha256_block_portable;
    __atomic_store_n(&chosen, f, __ATOMIC_RELAXED);
  }
  return f;
#else
  return sha256_block_portable;
#endif
}

// buf stays uninitialised: with buf_len at 0, its bytes are written before they are read.
static void sha256_init(md_ctx* c) {
  memcpy(c->state, H256, sizeof H256);
  c->buf_len = 0;
  c->total = 0;
  c->fn = sha256_blocks();
}

void ks_sha256(const uint8_t* p, size_t n, uint8_t out[32]) {
  md_ctx c;
  sha256_init(&c);
  md_update(&c, p, n);
  md_final(&c, out, 8);
}

void ks_sha256_portable(const uint8_t* p, size_t n, uint8_t out[32]) {
  md_ctx c;
  sha256_init(&c);
  // Replaces the chosen function before any input is processed, so every block takes the portable
  // path.
  c.fn = sha256_block_portable;
  md_update(&c, p, n);
  md_final(&c, out, 8);
}

// ---- HMAC-SHA256 ----

void ks_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t out[32]) {
  // Zero-filled because a key under 64 bytes, or the 32-byte digest of a longer one, must be
  // padded with zeros to a full block.
  uint8_t k[64] = {0};
  if (key_len > 64) ks_sha256(key, key_len, k);
  else if (key_len) memcpy(k, key, key_len);
  uint8_t pad[64], inner[32];
  md_ctx c;
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
  sha256_init(&c);
  md_update(&c, pad, 64);
  md_update(&c, msg, msg_len);
  md_final(&c, inner, 8);
  // Derived from k again, as pad still holds the inner mask.
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
  sha256_init(&c);
  md_update(&c, pad, 64);
  md_update(&c, inner, 32);
  md_final(&c, out, 8);
}

// Differing bits are ORed into d, so one unequal byte anywhere keeps it non-zero: 0x41 against
// 0x43 leaves 0x02. With n = 0 the result is 1.
int ks_ct_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  // The accumulated difference is laundered through an empty asm so the
  // compiler cannot turn the loop into an early-exit comparison.
  uint8_t d = 0;
  for (size_t i = 0; i < n; i++) {
    d |= (uint8_t)(a[i] ^ b[i]);
    __asm__ volatile("" : "+r"(d));
  }
  return d == 0;
}
