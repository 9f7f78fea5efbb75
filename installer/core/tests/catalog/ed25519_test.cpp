/*
 * Tests the decoding of Ed25519 public keys and the strict verification of signatures, with
 * libsodium as the point of comparison. The first test runs one table of encodings through
 * ed25519_point_decodes and through libsodium's narrower point check, which shows where the two
 * differ. The second test needs signatures that an ordinary signer does not produce, so ManualKey
 * supplies a bare scalar with two public points, and manual_sign searches for a nonce that gives
 * the challenge the wanted remainder. All inputs are derived from fixed text or constants, so the
 * results repeat from run to run.
 */
#include "catalog/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>

#include "catalog/catalog_test_support.hpp"

namespace vd::core {
namespace {

using testing::hex_bytes;

// Expects exactly 64 hex digits: std::copy does not look at the size of the target array, and a
// shorter text would leave zero bytes at the end.
Ed25519PublicKey key_of(std::string_view hex) {
  const std::string bytes = hex_bytes(hex);
  Ed25519PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Points of small order on the curve, from its known torsion subgroup.
constexpr std::string_view kIdentity =
    "0100000000000000000000000000000000000000000000000000000000000000";
// This is y = -1, that is p - 1 with p = 2^255 - 19, written little-endian. Its x is 0, so the
// same y with the sign bit set is the "negative zero" case further down.
constexpr std::string_view kOrder2 =
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr std::string_view kOrder4 =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kOrder4Neg =
    "0000000000000000000000000000000000000000000000000000000000000080";
constexpr std::string_view kOrder8 =
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
constexpr std::string_view kOrder8b =
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";

// The group order L, little-endian.
constexpr std::string_view kGroupOrder =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// Adds two little-endian numbers byte by byte, with b at least as long as a. For ff 00 plus 01 00
// the first sum is 0x100, which stores 00 and carries 1, giving 00 01. A carry out of the last
// byte is dropped; S + L stays below 2^254, so none arises there.
std::string add_le(std::string a, const std::string& b) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned sum = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
    a[i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return a;
}

// A scalar a, its point A = [a]B, and A' = A + T for a torsion point T of order 8.
struct ManualKey {
  // The scalar is already reduced modulo L, and manual_sign uses it as it is, without the clamping
  // of a seed-derived key.
  unsigned char a[32];
  unsigned char point[32];
  unsigned char mixed[32];
  ManualKey() {
    if (sodium_init() < 0) std::abort();
    unsigned char wide[64];
    // 15 is the length of the text without its terminating zero. Hashing to 64 bytes before the
    // reduction gives a scalar spread evenly over the range of L.
    crypto_hash_sha512(wide, reinterpret_cast<const unsigned char*>("manual key seed"), 15);
    crypto_core_ed25519_scalar_reduce(a, wide);
    // Clamping would change the scalar, point would no longer be [a]B, and the S computed in
    // manual_sign would not fit the key.
    crypto_scalarmult_ed25519_base_noclamp(point, a);
    const std::string t = hex_bytes(kOrder8);
    crypto_core_ed25519_add(mixed, point, reinterpret_cast<const unsigned char*>(t.data()));
  }
};

// Signs `message` for the public key `pub` with secret scalar `a`, trying nonces until the
// challenge k = H(R || pub || message) has k mod 8 == 0 (or != 0), as `want_k_multiple_of_8` asks.
Ed25519Signature manual_sign(const unsigned char* a, const unsigned char* pub,
                             std::string_view message, bool want_k_multiple_of_8) {
  // Has no upper bound, but ends quickly: about one nonce in eight gives a multiple of 8, and
  // about seven in eight give another remainder.
  for (unsigned i = 0;; ++i) {
    unsigned char wide[64], r[32], R[32], k[32], ka[32], s[32];
    const std::string nonce = "nonce " + std::to_string(i);
    crypto_hash_sha512(wide, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
    crypto_core_ed25519_scalar_reduce(r, wide);
    crypto_scalarmult_ed25519_base_noclamp(R, r);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, R, 32);
    // Hashes the encoding the verifier will be given. For the mixed key this must be the mixed
    // point, or the verifier would arrive at a different k.
    crypto_hash_sha512_update(&st, pub, 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    crypto_hash_sha512_final(&st, wide);
    crypto_core_ed25519_scalar_reduce(k, wide);
    // k is little-endian and 256 is a multiple of 8, so the first byte alone decides: 0x18 leaves
    // 0, 0x1b leaves 3. The test comes after the reduction because L is odd and reducing changes
    // the remainder.
    if (((k[0] % 8) == 0) != want_k_multiple_of_8) continue;
    crypto_core_ed25519_scalar_mul(ka, k, a);
    // S = r + k * a modulo L, so [S]B = R + [k]A for A = [a]B. Checked against A' = A + T, the
    // right side gains [k]T; a remainder of 3 leaves [3]T, which is not the identity.
    crypto_core_ed25519_scalar_add(s, r, ka);
    Ed25519Signature sig{};
    // A signature is R followed by S, 32 bytes each.
    std::copy(R, R + 32, sig.begin());
    std::copy(s, s + 32, sig.begin() + 32);
    return sig;
  }
}

TEST(Ed25519KeyDecoding, AcceptsExactlyWhatTheStandardDecodingAccepts) {
  const ManualKey manual;
  const std::string valid(reinterpret_cast<const char*>(testing::test_key_a().public_key.data()),
                          32);
  const std::string mixed(reinterpret_cast<const char*>(manual.mixed), 32);
  auto hex = [](const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
      // The cast comes before the shift because char may be signed, and a byte such as 0xed would
      // then give a negative index.
      out += d[static_cast<unsigned char>(c) >> 4];
      out += d[static_cast<unsigned char>(c) & 15];
    }
    return out;
  };
  // The two flags are independent expectations. A key may decode and still fail the prime-order
  // check, as the small-order and mixed-order rows do; no row has it the other way round.
  struct Case {
    const char* what;
    std::string key_hex;
    bool decodes;            // RFC 8032 decoding
    bool prime_order_point;  // libsodium's stricter point check
  } cases[] = {
      {"ordinary key from a seed", hex(valid), true, true},
      {"identity (order 1)", std::string(kIdentity), true, false},
      {"order 2", std::string(kOrder2), true, false},
      {"order 4", std::string(kOrder4), true, false},
      {"order 4, other sign", std::string(kOrder4Neg), true, false},
      {"order 8", std::string(kOrder8), true, false},
      {"order 8, second point", std::string(kOrder8b), true, false},
      {"mixed order: key plus a torsion point", hex(mixed), true, false},
      {"negative zero: y = 1 with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", false, false},
      {"negative zero: y = -1 with the sign bit",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
      {"non-canonical y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false, false},
      {"non-canonical y = p + 1 (identity's y)",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"non-canonical y = p + 3 (a curve point's y)",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       false},
      {"y = 2 is not on the curve",
       "0200000000000000000000000000000000000000000000000000000000000000", false, false},
      {"y = 3 is on the curve", "0300000000000000000000000000000000000000000000000000000000000000",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ed25519PublicKey key = key_of(c.key_hex);
    EXPECT_EQ(ed25519_point_decodes(key), c.decodes);
    // Tests libsodium rather than the catalog code, and so confirms that the keys in the table are
    // of the kind their labels say.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(key.data()) == 1, c.prime_order_point);
  }
}

TEST(Ed25519StrictVerification, AcceptsOnlySignaturesTheStrictRuleAccepts) {
  const ManualKey manual;
  const std::string message = "signed bytes of a release index";
  const auto& key = testing::test_key_a();
  // Takes the raw key through hex so that key_of can build the array type the verifier expects.
  const Ed25519PublicKey pub = key_of([&] {
    std::string h;
    static const char* d = "0123456789abcdef";
    for (unsigned char c : key.public_key) {
      h += d[c >> 4];
      h += d[c & 15];
    }
    return h;
  }());
  auto sig_of = [](const std::string& bytes) {
    Ed25519Signature s{};
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return s;
  };
  const std::string good = key.sign(message);
  // Adding L leaves [S]B unchanged, so the equation still holds; the refusal has to come from the
  // range check S < L.
  const std::string high_s = good.substr(0, 32) + add_le(good.substr(32), hex_bytes(kGroupOrder));
  // With the identity as key, R = identity and S = 0 satisfy [S]B = R + [k]A for every message.
  const std::string zero_sig = hex_bytes(kIdentity) + std::string(32, '\0');
  const std::string small_r = hex_bytes(kOrder8) + good.substr(32);
  // Both keys belong to the same scalar manual.a, so the manual rows differ in the torsion part
  // and in the remainder of k.
  Ed25519PublicKey mixed{};
  std::copy(manual.mixed, manual.mixed + 32, mixed.begin());
  Ed25519PublicKey prime{};
  std::copy(manual.point, manual.point + 32, prime.begin());

  struct Case {
    const char* what;
    Ed25519Signature signature;
    std::string message;
    Ed25519PublicKey key;
    bool accepted;
  } cases[] = {
      {"ordinary signature", sig_of(good), message, pub, true},
      {"another message", sig_of(good), message + ".", pub, false},
      {"S + L: the same S modulo the group order", sig_of(high_s), message, pub, false},
      {"small-order key with identity R and zero S", sig_of(zero_sig), message, key_of(kIdentity),
       false},
      {"small-order key of order 8, zero signature",
       sig_of(hex_bytes(kIdentity) + std::string(32, '\0')), message, key_of(kOrder8), false},
      {"small-order R", sig_of(small_r), message, pub, false},
      {"manual signer, prime-order key", manual_sign(manual.a, manual.point, message, false),
       message, prime, true},
      // The torsion part of the key vanishes from [k]A' exactly when 8 divides k: such a signature
      // meets the cofactorless equation, the others only the cofactored one.
      {"mixed-order key, k a multiple of 8", manual_sign(manual.a, manual.mixed, message, true),
       message, mixed, true},
      {"mixed-order key, k not a multiple of 8",
       manual_sign(manual.a, manual.mixed, message, false), message, mixed, false},
      {"non-canonical key encoding", sig_of(good), message,
       key_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ed25519_verify_strict(c.signature, c.message, c.key), c.accepted);
  }
}

}  // namespace
}  // namespace vd::core
