// Digests and HMAC: the published vectors (FIPS 180 for SHA-1 and SHA-256,
// RFC 4231 for HMAC-SHA256), the padding boundaries, the accelerated block
// function against the portable one, the constant-time comparison, and the
// builtins' results and traps.
#include <gtest/gtest.h>

#include <string>

#include "builtin_harness.h"
#include "crypto.h"

using namespace TestImage;

namespace {

// Checks the hash and HMAC functions against tables of known answers. Three helpers run the C
// functions on a string and return the result as hex, so the vector tests reduce to comparing
// strings. Two tests work on raw bytes instead: one sets both SHA-256 entry points against each
// other, the other covers the equality function. The last test reaches the same digests through
// builtin calls, with operands in registers 1 and 2 and the result or trap read back from the
// harness.
std::string sha1_hex(const std::string& s) {
  uint8_t d[20];
  ks_sha1((const uint8_t*)s.data(), s.size(), d);
  return hex(std::string((const char*)d, 20));
}
// Lengths are passed explicitly both ways: a zero byte in the input is hashed, and a zero byte in
// the digest does not cut the string given to hex().
std::string sha256_hex(const std::string& s) {
  uint8_t d[32];
  ks_sha256((const uint8_t*)s.data(), s.size(), d);
  return hex(std::string((const char*)d, 32));
}
std::string hmac_hex(const std::string& k, const std::string& m) {
  uint8_t d[32];
  ks_hmac_sha256((const uint8_t*)k.data(), k.size(), (const uint8_t*)m.data(), m.size(), d);
  return hex(std::string((const char*)d, 32));
}

// Bytes i*7+3 (mod 256): inputs at the padding boundaries.
std::string pattern(size_t n) {
  std::string s;
  // The uint8_t cast does the wrap: i = 36 gives 255, i = 37 gives 262, stored as 6. A shorter
  // pattern is a prefix of a longer one.
  for (size_t i = 0; i < n; i++) s += (char)(uint8_t)(i * 7 + 3);
  return s;
}

// 56 bytes, or 448 bits. Padding needs at least 9 bytes (a marker and a 64-bit length), and 56 + 9
// = 65 spills into a second 64-byte block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: 112 + 9 = 121 still fits in two blocks.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(Crypto, Fips180Vectors) {
  struct Case {
    std::string in, sha1, sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {k896, "a49b2446a02c645bf419f995b67091253a04a259",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The message prints the size, not the input, since one case is a million bytes long.
    EXPECT_EQ(sha1_hex(c.in), c.sha1) << c.in.size() << " bytes";
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in.size() << " bytes";
  }
}

// With 9 bytes of minimum padding, 55 fills one block exactly and 56 needs two; 119 fills two and
// 120 needs three. At 64 and 128 the data ends on a block edge, so the last block is padding
// alone.
TEST(Crypto, PaddingBoundaries) {
  struct Case {
    size_t n;
    const char *sha1, *sha256;
  } cases[] = {
      {55, "ddf57317ef34bfee3b6df83d359098930eb278bc", "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369", "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132", "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "bede92be29c3874e1b54ddc77988d606fc857a8e", "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f", "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23", "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "82134b02fb3f702491be9bed581eeab59334acb2", "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee", "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha1_hex(pattern(c.n)), c.sha1) << c.n;
    EXPECT_EQ(sha256_hex(pattern(c.n)), c.sha256) << c.n;
  }
}

TEST(Crypto, AcceleratedMatchesPortable) {
  std::string s = pattern(1200);
  // 7 shares no factor with 64, so 64 successive steps meet every possible tail length; the run
  // goes from 0 to 1197 bytes.
  for (size_t n = 0; n <= s.size(); n += 7) {
    uint8_t a[32], b[32];
    ks_sha256((const uint8_t*)s.data(), n, a);
    ks_sha256_portable((const uint8_t*)s.data(), n, b);
    ASSERT_EQ(memcmp(a, b, 32), 0) << n;
  }
}

TEST(Crypto, Rfc4231) {
  std::string k25;
  for (int i = 1; i <= 25; i++) k25 += (char)i;
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {k25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Test case 5 compares the first 128 bits only.
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // A key of exactly one block is used as it is; one byte more is hashed first.
      {std::string(64, 'k'), "msg", "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2"},
      {std::string(65, 'k'), "msg", "c65585780e821bd312cfaa440c33cb28d6af6b323d4977ae83934834ce589e38"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The computed MAC is cut to the length of the expected one: 32 hex digits for the truncated
  // case, all 64 for the others.
  for (const Case& c : cases) EXPECT_EQ(hmac_hex(c.key, c.data).substr(0, c.mac.size()), c.mac) << c.data;
}

TEST(Crypto, ConstantTimeEqual) {
  const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
  // The result is 1 for equal, the reverse of memcmp. The arrays differ only in their fourth byte,
  // so they match over 3 bytes, and over 0 bytes there is nothing to differ.
  EXPECT_EQ(ks_ct_equal(a, a, 4), 1);
  EXPECT_EQ(ks_ct_equal(a, b, 4), 0);
  EXPECT_EQ(ks_ct_equal(a, b, 3), 1);
  EXPECT_EQ(ks_ct_equal(a, b, 0), 1);
}

TEST(Crypto, Builtins) {
  Builder b;
  Harness h(b);
  ASSERT_TRUE(h.ok);
  struct Case {
    uint32_t id;
    int arg0, arg1;  // 0 nil, 1 Bytes "abc", 2 Text "abc", 3 empty Bytes
    int rc;
    // Which meaning applies follows rc: hex when it is 0, the message otherwise.
    const char* out;  // hex of the result, or the trap message
  } cases[] = {
      {BI_SHA1, 1, 0, 0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {BI_SHA256, 3, 0, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {BI_HMAC_SHA256, 3, 3, 0, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {BI_SHA1, 2, 0, TRAP_TYPE, "not a bytes value"},
      {BI_SHA256, 0, 0, TRAP_TYPE, "not a bytes value"},
      {BI_HMAC_SHA256, 1, 2, TRAP_TYPE, "not a bytes value"},
      {BI_HMAC_SHA256, 0, 1, TRAP_TYPE, "not a bytes value"},
  };
  for (const Case& c : cases) {
    // Indexed by the arg codes, so the order must match them. The values are made anew for each
    // case because the end of the loop drops them.
    uint64_t vals[4] = {0, h.bytes("abc"), h.text("abc"), h.bytes("")};
    h.R[1] = vals[c.arg0];
    h.R[2] = vals[c.arg1];
    // After a successful case this register still holds the result already dropped.
    h.R[0] = 0;
    int rc = h.call(c.id);
    EXPECT_EQ(rc, c.rc) << c.id;
    // Branches on the actual code, so a call that succeeds unexpectedly still has its result
    // released.
    if (rc == 0) {
      EXPECT_EQ(Harness::kind(h.R[0]), OBJ_BYTES);
      EXPECT_EQ(hex(Harness::str(h.R[0])), c.out);
      h.drop(h.R[0]);
    } else {
      EXPECT_STREQ(h.msg, c.out);
    }
    // The operands still belong to the test after the call, trap or not. Each is dropped once,
    // even when one value sat in both registers, as in the HMAC case with arguments 3 and 3.
    for (uint64_t v : vals) h.drop(v);
  }
}

}  // namespace
