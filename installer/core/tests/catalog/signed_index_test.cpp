/*
 * Checks verify_signed_release_index from both sides: an envelope at the edges of its limits is
 * accepted, and a table of altered or badly signed ones is refused with the expected messages.
 * Documents are built from an EnvelopeSpec, signed with test keys, and either used as they are or
 * edited as JSON after signing. verify_message runs the verifier against a fixed clock and turns
 * the result into a string to compare. Because the wording is compared, changing a message or the
 * order of the verifier's checks can break cases here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "catalog/catalog_test_support.hpp"
#include "catalog/release_index.hpp"

namespace vd::core {
namespace {

using namespace testing;

// Works out to 1'800'864'000. The verifier receives the time as an argument, so validity results
// do not depend on the machine's clock.
constexpr std::uint64_t kNow = 1'800'000'000 + 10 * 86400;
constexpr std::uint64_t kFloor = 57;

std::string auth(std::string m) { return "release index authentication failed: " + m; }

// Folds success and failure into one string, so one comparison covers both: an envelope accepted
// by mistake shows up as "ok" against the expected message.
std::string verify_message(const std::string& doc, std::uint64_t floor = kFloor,
                           const TrustedReleaseKeys& keys = test_trusted_keys()) {
  auto r = verify_signed_release_index(doc, floor, kNow, keys);
  return r.ok() ? "ok" : manifest_error_message(r.error());
}

// The second field replaces the key id written to the envelope when a case sets it, as with
// "TEST-SIGNING-B". A and B together meet the threshold of two.
const SignatureSpec A{&test_key_a(), ""};
const SignatureSpec B{&test_key_b(), ""};

// An envelope signed as `signed_spec` whose JSON is then altered by `edit`.
std::string tampered(const EnvelopeSpec& signed_spec,
                     const std::function<void(json::Ordered&)>& edit,
                     std::vector<SignatureSpec> signers = {A, B}) {
  json::Ordered doc = envelope_json(signed_spec, signers);
  edit(doc);
  return json::compact(doc);
}

// Replaces the raw signature at `index` and keeps its key id. Index 0 belongs to A, hence
// 'test-signing-a' in the mismatch messages. The bytes are encoded again as valid base64, so wrong
// lengths get as far as the length check.
std::string with_signature(const EnvelopeSpec& e, std::size_t index, std::string bytes) {
  return tampered(e, [&](json::Ordered& d) {
    d["signatures"][index]["signature_base64"] = base64_encode(bytes);
  });
}

// The layout is 36 tag bytes, 4 for the schema, 8 each for sequence, issue time, expiry and
// payload length, then the payload: 36 + 4 + 4 * 8 + 3 = 75. Changing it would invalidate
// signatures made over the old layout.
TEST(SignedReleaseIndex, SignedBytesLayout) {
  const std::string bytes = release_index_signing_input({3, 0x0102030405060708ull, 9, 10}, "xyz");
  // Must be fatal: substr throws std::out_of_range when its start lies past the end of a shorter
  // string.
  ASSERT_EQ(bytes.size(), 75u);
  EXPECT_EQ(bytes.substr(0, 36), std::string(kReleaseIndexDomainTag));
  // The closing NUL is part of the tag, so kReleaseIndexDomainTag has to carry its length; a
  // string built from a plain char pointer would stop before it.
  EXPECT_EQ(bytes[35], '\0');
  EXPECT_EQ(bytes.substr(36, 4), std::string("\0\0\0\3", 4));
  // Integers are big-endian. The escapes are octal, so \10 is 8, and \11 and \12 below are the
  // times 9 and 10. The explicit lengths keep the zero bytes from cutting the literals short.
  EXPECT_EQ(bytes.substr(40, 8), std::string("\1\2\3\4\5\6\7\10", 8));
  EXPECT_EQ(bytes.substr(48, 8), std::string("\0\0\0\0\0\0\0\11", 8));
  EXPECT_EQ(bytes.substr(56, 8), std::string("\0\0\0\0\0\0\0\12", 8));
  EXPECT_EQ(bytes.substr(64, 8), std::string("\0\0\0\0\0\0\0\3", 8));
  EXPECT_EQ(bytes.substr(72), "xyz");
}

TEST(SignedReleaseIndex, AcceptsAWellSignedEnvelope) {
  EnvelopeSpec e;
  e.sequence = kFloor;           // equal to the floor
  e.issued_unix = kNow + 86400;  // exactly the clock slack
  e.expires_unix = kNow + 86401;
  auto r = verify_signed_release_index(envelope(e, {B, A}), kFloor, kNow, test_trusted_keys());
  ASSERT_TRUE(r.ok()) << manifest_error_message(r.error());
  EXPECT_EQ(r->payload, e.payload);
  EXPECT_EQ(r->header.signature_schema, 3u);
  EXPECT_EQ(r->header.sequence, kFloor);
  EXPECT_EQ(r->header.issued_unix, e.issued_unix);
  EXPECT_EQ(r->header.expires_unix, e.expires_unix);
  // The envelope was signed in the order B, A, so this shows that the reported names do not follow
  // the envelope's order.
  EXPECT_EQ(r->signed_by, (std::vector<std::string>{"test-signing-a", "test-signing-b"}));
  // The array form of the envelope is read too.
  const json::Ordered obj = envelope_json(e, {A, B});
  // Array elements are read by position, so this works only while envelope_json emits its fields
  // in the order the reader expects. The entries inside signatures stay objects.
  json::Ordered arr = json::Ordered::array();
  for (const auto& [k, v] : obj.items()) arr.push_back(v);
  EXPECT_EQ(verify_message(json::compact(arr)), "ok");
}

TEST(SignedReleaseIndex, RefusesHostileEnvelopesWithTheirMessages) {
  const EnvelopeSpec e;
  const std::string good = e.payload;
  EnvelopeSpec not_utf8 = e;
  // 0xff never occurs in UTF-8. A and B sign this payload as it stands, so the signatures match
  // and the encoding check is what refuses it.
  not_utf8.payload = "{\"schema\":5,\"releases\":[]}\xff";
  const std::string sig_a = test_key_a().sign(signing_input(e));
  std::string high_s = sig_a;
  {
    // S + L: equal modulo the group order, so only a lax check would take it.
    const std::string order =
        hex_bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Both numbers are little-endian, so the addition runs upward from byte 0, and S starts at
    // offset 32, after R. For example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. No carry is
    // left at the end, because S is below the order and the sum stays well under 256 bits.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned sum =
          static_cast<unsigned char>(high_s[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
      high_s[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
  }
  std::string other_tag_input = signing_input(e);
  other_tag_input[0] = 'V';
  EnvelopeSpec expired = e, expired_before = e, future = e, empty_window = e, reversed = e,
               zero = e, old = e, schema2 = e;
  // The end of the window is exclusive: a catalog whose expiry equals the current second has
  // already expired.
  expired.expires_unix = kNow;
  expired_before.expires_unix = kNow - 1;
  // One second past the slack that the accepting test uses up exactly. The expiry moves too, so
  // the window stays open and only the issue date is at fault.
  future.issued_unix = kNow + 86401;
  future.expires_unix = kNow + 90 * 86400;
  empty_window.expires_unix = e.issued_unix;
  reversed.expires_unix = e.issued_unix - 1;
  // Zero is also below the floor of 57, so the message expected for it requires the zero check to
  // run before the floor check.
  zero.sequence = 0;
  old.sequence = kFloor - 1;
  schema2.signature_schema = 2;
  TrustedReleaseKeys weak = test_trusted_keys();
  weak.threshold = 1;
  TrustedReleaseKeys broken = test_trusted_keys();
  broken.keys[1].public_key_base64 = "not base64";

  // Adds three characters, of which the stray brace is the second; its 1-based column is therefore
  // size() - 1.
  const std::string trailing = envelope(e, {A, B}) + " {}";
  // An unknown field is reported at the closing quote of its name. find() gives the 0-based
  // opening quote; adding the quoted length, 9 here and 6 for "note", gives that 1-based column.
  const std::string extra = tampered(e, [](json::Ordered& d) { d["comment"] = "x"; });
  const std::string extra_sig =
      tampered(e, [](json::Ordered& d) { d["signatures"][0]["note"] = 1; });
  const std::string missing = tampered(e, [](json::Ordered& d) { d.erase("signatures"); });
  auto col = [](std::size_t c) { return " at line 1 column " + std::to_string(c); };

  // Omitted trailing members take the defaults, so a case with its own keys must still spell out
  // kFloor. With three signatures the third key is not trusted, yet the count message is expected:
  // the count is checked before key ids are looked up.
  struct Case {
    const char* what;
    std::string doc;
    std::string expected;
    std::uint64_t floor = kFloor;
    TrustedReleaseKeys keys = test_trusted_keys();
  } cases[] = {
      {"one signature short of the threshold", envelope(e, {A}),
       auth("catalog carries 1 signatures, but policy requires 2 distinct active signatures")},
      {"no signatures", envelope(e, {}),
       auth("catalog carries 0 signatures, but policy requires 2 distinct active signatures")},
      {"more signatures than active keys", envelope(e, {A, B, {&test_key_c(), ""}}),
       auth("catalog carries 3 signatures, but policy requires 2 distinct active signatures")},
      {"the same key twice", envelope(e, {A, A}),
       auth("catalog repeats signing key 'test-signing-a'")},
      {"a revoked key", envelope(e, {A, {&test_key_revoked(), ""}}),
       auth("signing key 'test-signing-old' is revoked")},
      {"an unknown key id", envelope(e, {A, {&test_key_c(), ""}}),
       auth("signing key 'test-signing-c' is unknown")},
      {"a key id in other case", envelope(e, {A, {&test_key_b(), "TEST-SIGNING-B"}}),
       auth("signing key 'TEST-SIGNING-B' is unknown")},
      {"a signature by another key under a trusted id",
       envelope(e, {{&test_key_c(), "test-signing-a"}, B}),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"one good and one bad signature", envelope(e, {A, {&test_key_a(), "test-signing-b"}}),
       auth("signature from 'test-signing-b' does not match the payload")},
      {"a flipped payload byte",
       tampered(e,
                [&](json::Ordered& d) {
                  std::string p = good;
                  // Flips one bit of the decoded payload; encoding it again keeps the base64
                  // valid, so the signature check is reached.
                  p[10] ^= 1;
                  d["payload_base64"] = base64_encode(p);
                }),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"a flipped sequence byte", tampered(e, [](json::Ordered& d) { d["sequence"] = 60 ^ 0x100; }),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"a changed issue time",
       tampered(e, [](json::Ordered& d) { d["issued_unix"] = 1'800'000'001; }),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"a changed expiry", tampered(e, [](json::Ordered& d) { d["expires_unix"] = 1'900'000'000; }),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"a signature over the payload alone", with_signature(e, 0, test_key_a().sign(good)),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"a signature under another domain tag",
       with_signature(e, 0, test_key_a().sign(other_tag_input)),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"S not reduced below the group order", with_signature(e, 0, high_s),
       auth("signature from 'test-signing-a' does not match the payload")},
      {"a signature of 63 bytes", with_signature(e, 0, sig_a.substr(0, 63)),
       auth("signature is not 64 bytes")},
      {"a signature of 65 bytes", with_signature(e, 0, sig_a + "x"),
       auth("signature is not 64 bytes")},
      {"a signature that is not base64",
       tampered(e, [](json::Ordered& d) { d["signatures"][0]["signature_base64"] = "!!!!"; }),
       auth("signature is not valid base64")},
      {"a payload without its padding",
       tampered(e,
                [&](json::Ordered& d) {
                  // Needs a payload whose length is not a multiple of 3; otherwise there is no
                  // padding to strip and the document stays valid.
                  std::string p = base64_encode(good);
                  while (p.back() == '=') p.pop_back();
                  d["payload_base64"] = p;
                }),
       auth("payload is not valid base64")},
      {"a correctly signed payload that is not UTF-8", envelope(not_utf8, {A, B}),
       auth("signed payload is not UTF-8")},
      {"expired at this second", envelope(expired, {A, B}), auth("catalog has expired")},
      {"expired before", envelope(expired_before, {A, B}), auth("catalog has expired")},
      {"issued beyond the clock slack", envelope(future, {A, B}),
       auth("catalog is dated too far in the future; check the computer clock")},
      {"an empty validity window", envelope(empty_window, {A, B}),
       auth("catalog validity interval is empty or reversed")},
      {"a reversed validity window", envelope(reversed, {A, B}),
       auth("catalog validity interval is empty or reversed")},
      {"sequence below the floor", envelope(old, {A, B}),
       auth("catalog sequence 56 is older than trusted sequence 57")},
      {"sequence below a raised floor", envelope(e, {A, B}),
       auth("catalog sequence 60 is older than trusted sequence 61"), 61},
      {"sequence zero", envelope(zero, {A, B}), auth("catalog sequence is zero")},
      {"signature schema 2", envelope(schema2, {A, B}), auth("unsupported signature schema 2")},
      {"trailing bytes", trailing,
       auth("malformed envelope: trailing characters" + col(trailing.size() - 1))},
      {"an extra field", extra,
       auth("malformed envelope: unknown field `comment`, expected one of `signature_schema`, "
            "`sequence`, "
            "`issued_unix`, `expires_unix`, `payload_base64`, `signatures`" +
            col(extra.find("\"comment\"") + 9))},
      {"an extra field in a signature", extra_sig,
       auth("malformed envelope: unknown field `note`, expected `key_id` or `signature_base64`" +
            col(extra_sig.find("\"note\"") + 6))},
      {"a missing field", missing,
       auth("malformed envelope: missing field `signatures`" + col(missing.size()))},
      {"a duplicated field", R"({"signature_schema":3,"signature_schema":3})",
       auth("malformed envelope: duplicate field `signature_schema` at line 1 column 40")},
      {"a negative sequence", R"({"signature_schema":3,"sequence":-1})",
       auth("malformed envelope: invalid value: integer `-1`, expected u64 at line 1 column 35")},
      {"an array of six values holding a wrong type", R"([3,60,1,2,"x",{}])",
       auth("malformed envelope: invalid type: map, expected a sequence at line 1 column 16")},
      {"not JSON", "signed catalog", auth("malformed envelope: ")},
      {"a compiled key set that fails its rules", envelope(e, {A, B}),
       auth("trusted-key threshold must require at least two active keys and may not exceed the "
            "active key "
            "count"),
       kFloor, weak},
      {"a compiled key that is not base64", envelope(e, {A, B}),
       auth("trusted key is not valid base64"), kFloor, broken},
  };
  EXPECT_GE(std::size(cases), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = verify_message(c.doc, c.floor, c.keys);
    // An expected text that ends at this prefix leaves the parser's own wording open: the message
    // must start with it and add something.
    if (c.expected == auth("malformed envelope: ")) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
      EXPECT_GT(got.size(), c.expected.size());
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace vd::core
