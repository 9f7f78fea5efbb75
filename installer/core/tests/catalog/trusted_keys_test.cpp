/*
 * Pins the rules for a trusted key set, the JSON reader and writer for it, and the base64 codec
 * that key material passes through. Reading and validating are separate steps:
 * parse_trusted_release_keys checks only the shape of the text, while
 * validate_trusted_release_keys judges the resulting set and reports one error. Several sets break
 * more than one rule or come close to it, so the expected messages also fix the order in which the
 * rules are applied.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"
#include "catalog/release_index.hpp"

namespace vd::core {
namespace {

using namespace testing;

// A status that holds a value is a failure and an empty one is success, the reverse of how a
// result's ok() reads.
std::string message_of(const ManifestStatus& status) {
  return status ? manifest_error_message(*status) : "ok";
}

std::string auth(std::string m) { return "release index authentication failed: " + m; }

TrustedReleaseKey key_with(std::string id, unsigned char seed) {
  return TestKey(std::move(id), seed).trusted();
}

TEST(TrustedReleaseKeys, ValidationRulesInOrder) {
  const std::string base = test_key_a().public_base64();
  // Decodes to a point, and validation is expected to accept it: the key check covers decoding,
  // not the order of the point.
  const std::string small_order =
      base64_encode(hex_bytes("0100000000000000000000000000000000000000000000000000000000000000"));
  // Has the right length and is well-formed base64, so it gets past those two checks and fails
  // only when decoded as a point.
  const std::string off_curve =
      base64_encode(hex_bytes("0200000000000000000000000000000000000000000000000000000000000000"));
  std::vector<TrustedReleaseKey> seventeen;
  // Seeds run from 0x50 to 0x60 and ids from k0 to k16, so neither ids nor key material repeat and
  // the count is the only rule broken.
  for (int i = 0; i < 17; ++i) seventeen.push_back(key_with("k" + std::to_string(i), 0x50 + i));
  std::vector<TrustedReleaseKey> seventeen_bad = seventeen;
  // This set is also one key too long, yet the base64 message is expected, so the entries are
  // checked before the count is reported.
  seventeen_bad[16].public_key_base64 = "AAA";
  std::vector<std::string> many_revoked;
  for (int i = 0; i < 65; ++i) many_revoked.push_back("r" + std::to_string(i));

  const auto a = test_key_a().trusted();
  const auto b = test_key_b().trusted();
  // The braces give schema, threshold, active keys and revoked ids, in that order. Keys of 31, 32
  // and 33 bytes all encode to 44 characters, so the wrong sizes can be told apart only after
  // decoding. Cutting a valid key to 43 characters removes its single padding sign.
  struct Case {
    const char* what;
    TrustedReleaseKeys keys;
    std::string expected;
  } cases[] = {
      {"valid", test_trusted_keys(), "ok"},
      {"schema 3", {3, 2, {a, b}, {}}, auth("unsupported trusted-key schema 3")},
      {"threshold 1 with one key",
       {2, 1, {a}, {}},
       auth("trusted-key threshold must require at least two active keys and may not exceed the "
            "active key count")},
      {"threshold 3 with two keys",
       {2, 3, {a, b}, {}},
       auth("trusted-key threshold must require at least two active keys and may not exceed the "
            "active key count")},
      {"id with a space",
       {2, 2, {a, {"bad id", b.public_key_base64}}, {}},
       auth("trusted-key set contains an unsafe or duplicate active key id")},
      {"id with a slash",
       {2, 2, {a, {"bad/id", b.public_key_base64}}, {}},
       auth("trusted-key set contains an unsafe or duplicate active key id")},
      {"id with a colon",
       {2, 2, {a, {"bad:id", b.public_key_base64}}, {}},
       auth("trusted-key set contains an unsafe or duplicate active key id")},
      {"id with a non-ASCII letter",
       {2, 2, {a, {"cl\xc3\xa9", b.public_key_base64}}, {}},
       auth("trusted-key set contains an unsafe or duplicate active key id")},
      {"empty id",
       {2, 2, {a, {"", b.public_key_base64}}, {}},
       auth("trusted-key set contains an unsafe or duplicate active key id")},
      {"duplicate id",
       {2, 2, {a, {a.id, b.public_key_base64}}, {}},
       auth("trusted-key set contains an unsafe or duplicate active key id")},
      {"ids differing in case are distinct",
       {2, 2, {{"Key_1.x-y", base}, {"key_1.x-y", b.public_key_base64}}, {}},
       "ok"},
      {"unpadded base64",
       {2, 2, {a, {"k2", b.public_key_base64.substr(0, 43)}}, {}},
       auth("trusted key is not valid base64")},
      {"31 bytes",
       {2, 2, {a, {"k2", base64_encode(std::string(31, 'x'))}}, {}},
       auth("trusted key is not 32 bytes")},
      {"33 bytes",
       {2, 2, {a, {"k2", base64_encode(std::string(33, 'x'))}}, {}},
       auth("trusted key is not 32 bytes")},
      {"same material twice, before its point check",
       {2, 2, {{"x1", off_curve}, {"x2", off_curve}}, {}},
       auth("trusted key is not valid Ed25519")},
      {"same material twice",
       {2, 2, {a, {"k2", a.public_key_base64}}, {}},
       auth("trusted-key set contains duplicate active public key material")},
      {"not a point", {2, 2, {a, {"k2", off_curve}}, {}}, auth("trusted key is not valid Ed25519")},
      {"small-order key decodes", {2, 2, {a, {"k2", small_order}}, {}}, "ok"},
      {"revoked equals an active id",
       {2, 2, {a, b}, {a.id}},
       auth("trusted-key set contains an unsafe, duplicate, or still-active revoked key id")},
      {"empty revoked id",
       {2, 2, {a, b}, {""}},
       auth("trusted-key set contains an unsafe, duplicate, or still-active revoked key id")},
      {"revoked id twice",
       {2, 2, {a, b}, {"old", "old"}},
       auth("trusted-key set contains an unsafe, duplicate, or still-active revoked key id")},
      {"seventeen valid keys",
       {2, 2, seventeen, {}},
       auth("trusted-key set exceeds its bounded key count")},
      {"seventeenth key malformed",
       {2, 2, seventeen_bad, {}},
       auth("trusted key is not valid base64")},
      {"65 revoked ids",
       {2, 2, {a, b}, many_revoked},
       auth("trusted-key set exceeds its bounded key count")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of(validate_trusted_release_keys(c.keys)), c.expected);
  }
}

TEST(TrustedReleaseKeys, FirstOfTwoIdenticalOffCurveKeysFailsItsPointCheck) {
  // The duplicate-material check runs before the point check of the same entry, so the first
  // entry of an off-curve pair already fails on its own.
  const std::string off =
      base64_encode(hex_bytes("0200000000000000000000000000000000000000000000000000000000000000"));
  const std::string b = test_key_b().public_base64();
  // x1 passes on its own, and x2 is then refused for repeating its material.
  EXPECT_EQ(message_of(validate_trusted_release_keys({2, 2, {{"x1", b}, {"x2", b}}, {}})),
            auth("trusted-key set contains duplicate active public key material"));
  // The materials differ here, so the duplicate rule cannot apply and the point check of x1
  // decides.
  EXPECT_EQ(message_of(validate_trusted_release_keys({2, 2, {{"x1", off}, {"x2", b}}, {}})),
            auth("trusted key is not valid Ed25519"));
}

TEST(TrustedReleaseKeys, ReaderTakesBothFormsAndRefusesStrangers) {
  const std::string a = test_key_a().public_base64();
  // One key under a threshold of two still parses, since the reader does not apply the set rules.
  // A missing `revoked` reads as an empty list, and a newline after the document is allowed.
  auto obj = parse_trusted_release_keys(
      R"({"schema":2,"threshold":2,"keys":[{"id":"x","public_key_base64":")" + a +
      R"("}]})"
      "\n");
  ASSERT_TRUE(obj.ok()) << obj.error().joined();
  EXPECT_TRUE(obj->revoked.empty());
  // The positional form nests: each key is an array of id and material, inside the array for the
  // whole set.
  auto arr = parse_trusted_release_keys(R"([2,2,[["x",")" + a + R"("]],["old"]])");
  ASSERT_TRUE(arr.ok()) << arr.error().joined();
  EXPECT_EQ(arr->keys[0].id, "x");
  EXPECT_EQ(arr->revoked, std::vector<std::string>{"old"});

  // Column 45 is the closing quote of "comment", counted from 1.
  auto extra = parse_trusted_release_keys(R"({"schema":2,"threshold":2,"keys":[],"comment":1})");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(
      extra.error().joined(),
      "unknown field `comment`, expected one of `schema`, `threshold`, `keys`, `revoked` at line 1 "
      "column 45");
  // Unlike the newline above, a second value after the document is refused. Only part of the
  // message is compared, so its column is left open.
  auto trailing = parse_trusted_release_keys(R"({"schema":2,"threshold":2,"keys":[]} {})");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().joined().find("trailing characters"), std::string::npos);
  // trusted_key_set_error turns the reader's error into a manifest error and puts "invalid
  // trusted-key set: " before its text. Column 13 is the closing quote of the string "2".
  auto wrong = trusted_key_set_error(
      parse_trusted_release_keys(R"({"schema":"2","threshold":2,"keys":[]})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(
      manifest_error_message(wrong.error()),
      auth(
          "invalid trusted-key set: invalid type: string \"2\", expected u32 at line 1 column 13"));
}

TEST(TrustedReleaseKeys, WrittenFormReadsBackEqual) {
  const TrustedReleaseKeys keys = test_trusted_keys();
  const std::string text = json::compact(trusted_release_keys_to_json(keys));
  // Comparing the start of the text fixes the field order and the compact spacing, which the round
  // trip below would not notice, as the reader goes by field names.
  EXPECT_EQ(
      text.rfind(
          R"({"schema":2,"threshold":2,"keys":[{"id":"test-signing-a","public_key_base64":")", 0),
      0u);
  auto back = parse_trusted_release_keys(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, keys);
}

}  // namespace
}  // namespace vd::core

namespace vd::core {
namespace {

TEST(Base64, CanonicalStandardFormOnly) {
  // The expected value needs an explicit length, because a "\0" literal would convert to an empty
  // string.
  EXPECT_EQ(base64_decode("AA=="), std::string(1, '\0'));
  EXPECT_EQ(base64_decode("YWJj"), "abc");
  // Empty input is a success that holds an empty string, so callers must test the result itself
  // and not whether the text is empty.
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  for (const char* bad :
       {"AB==", "YWI", "YWJ=", "YW=I", "YW I=", "YWI==", "YW-_", "YWJj\n", "=", "A==="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace vd::core
