/*
 * Tests the installer's build configuration in two ways: the document compiled into the program
 * must be valid, compact and free of test keys, and edited copies of a test configuration must
 * give exact results. Each copy goes through text and the real parser, so reading and validation
 * are tested together. The last tests cover the reader's own refusals and the stop on an invalid
 * document.
 */
#include "catalog/build_config.hpp"

#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"

namespace vd::core {
namespace {

using namespace testing;

// A test configuration: keys from test code only.
json::Ordered test_config() {
  json::Ordered keys = trusted_release_keys_to_json(test_trusted_keys());
  // The member order matters: it matches the order in which the fields are read, on which the
  // array form and the column numbers below depend.
  return {{"schema", 1},
          {"distribution_mode", "test"},
          {"minimum_catalog_sequence", 1},
          {"release_index_url", "https://releases.example.org/v/index.json"},
          {"usage", {{"endpoint", "https://releases.example.org/v/usage"}}},
          {"project_links",
           {{"github", "https://code.example.org/v"}, {"website", "https://example.org/"}}},
          {"trusted_release_keys", keys}};
}

// Folds success and failure into one string, so that a table row needs a single expected value.
std::string outcome(const std::string& doc) {
  auto r = parse_build_config(doc);
  return r.ok() ? "ok" : r.error().joined();
}

std::string outcome_json(const json::Ordered& doc) { return outcome(json::compact(doc)); }

TEST(BuildConfig, CompiledDocumentIsValidAndCompact) {
  auto loaded = load_compiled_build_config();
  ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
  const InstallerBuildConfig& c = compiled_build_config();
  // Two calls must return the same object, so a reference to it can be kept and shared.
  EXPECT_EQ(&c, &compiled_build_config());
  EXPECT_EQ(c.schema, 1u);
  EXPECT_EQ(c.distribution_mode, DistributionMode::Production);
  // These literals pin the compiled document; changing its sequence floor or its keys means
  // changing them here too.
  EXPECT_EQ(c.minimum_catalog_sequence, 57u);
  ASSERT_TRUE(c.usage.has_value());
  EXPECT_EQ(c.trusted_release_keys.schema, 2u);
  // The threshold equals the number of keys, so both keys are needed.
  EXPECT_EQ(c.trusted_release_keys.threshold, 2u);
  ASSERT_EQ(c.trusted_release_keys.keys.size(), 2u);
  EXPECT_EQ(c.trusted_release_keys.keys[0].id, "vrdn-release-2026-08-r2");
  EXPECT_EQ(c.trusted_release_keys.keys[1].id, "vrdn-release-2026-09-r3");
  EXPECT_EQ(c.trusted_release_keys.revoked,
            (std::vector<std::string>{"public-test-2026-08", "vrdn-release-2026-08"}));
  // One compact object, keys in byte order at every level.
  const std::string text(compiled_build_config_json());
  auto sorted = json::Sorted::parse(text);
  EXPECT_EQ(sorted.dump(), text);
  // Reserved example addresses until a publisher configures its own server.
  for (const std::string& url :
       {c.release_index_url, c.usage->endpoint, c.project_links.github, c.project_links.website}) {
    auto parsed = parse_url(url);
    ASSERT_TRUE(parsed.ok());
    const std::string host = *parsed->host;
    // The leading dot matters: a name such as "notexample.org" also ends in "example.org" but must
    // not pass.
    EXPECT_TRUE(host == "example.org" || host.ends_with(".example.org")) << url;
  }
}

TEST(BuildConfig, CompiledDocumentHoldsNoTestKey) {
  const std::string text(compiled_build_config_json());
  // Searches the raw text, which also catches a key or id in a field other than the key list.
  for (const TestKey* key : {&test_key_a(), &test_key_b(), &test_key_c(), &test_key_revoked()}) {
    EXPECT_EQ(text.find(key->public_base64()), std::string::npos) << key->id;
    EXPECT_EQ(text.find(key->id), std::string::npos) << key->id;
  }
  // Compares the parsed values too, because JSON may write the same base64 text differently, for
  // example with an escaped slash.
  for (const auto& key : compiled_build_config().trusted_release_keys.keys) {
    for (const TestKey* t : {&test_key_a(), &test_key_b(), &test_key_c(), &test_key_revoked()}) {
      EXPECT_NE(key.public_key_base64, t->public_base64());
    }
  }
}

TEST(BuildConfig, ValidationRulesAndMessages) {
  // Builds a fresh configuration for each case, so that one edit cannot leak into the next.
  auto edit = [](auto f) {
    json::Ordered d = test_config();
    f(d);
    return d;
  };
  // Each row makes one edit and expects either "ok" or the full message. A bare server address
  // counts as ending in "/", because parsing gives it that path. An empty fragment is refused like
  // a filled one. A usage endpoint with port 443 and capitals passes, since origins are compared
  // after normalising. Leaving usage out and setting it to null are both valid.
  struct Case {
    const char* what;
    json::Ordered doc;
    std::string expected;
  } cases[] = {
      {"valid", test_config(), "ok"},
      {"schema 2, before anything else", edit([](auto& d) {
         // Both values are wrong here, and the schema message must win: later rules may not apply
         // to another schema.
         d["schema"] = 2;
         d["minimum_catalog_sequence"] = 0;
       }),
       "unsupported installer build configuration schema 2"},
      {"floor 0", edit([](auto& d) { d["minimum_catalog_sequence"] = 0; }),
       "minimum_catalog_sequence must be greater than zero"},
      {"index URL with a trailing slash",
       edit([](auto& d) { d["release_index_url"] = "https://releases.example.org/v/"; }),
       "release_index_url must not end in '/'"},
      {"index URL naming only the server",
       edit([](auto& d) { d["release_index_url"] = "https://releases.example.org"; }),
       "release_index_url must not end in '/'"},
      {"index URL with a query",
       edit([](auto& d) { d["release_index_url"] = "https://releases.example.org/i?v=1"; }),
       "release_index_url must be a credential-free HTTPS URL without query or fragment"},
      {"index URL with a user name",
       edit([](auto& d) { d["release_index_url"] = "https://me@releases.example.org/i"; }),
       "release_index_url must be a credential-free HTTPS URL without query or fragment"},
      {"index URL over http",
       edit([](auto& d) { d["release_index_url"] = "http://releases.example.org/i"; }),
       "release_index_url must be a credential-free HTTPS URL without query or fragment"},
      {"index URL malformed",
       edit([](auto& d) { d["release_index_url"] = "https://releases.example.org:x/i"; }),
       "release_index_url is malformed: invalid port number"},
      {"no usage", edit([](auto& d) { d.erase("usage"); }), "ok"},
      {"usage null", edit([](auto& d) { d["usage"] = nullptr; }), "ok"},
      {"usage on another port",
       edit([](auto& d) { d["usage"]["endpoint"] = "https://releases.example.org:8443/u"; }),
       "usage counts must use the same HTTPS server as the release catalog"},
      {"usage on another host",
       edit([](auto& d) { d["usage"]["endpoint"] = "https://usage.example.org/u"; }),
       "usage counts must use the same HTTPS server as the release catalog"},
      {"usage with explicit :443 and upper case",
       edit([](auto& d) { d["usage"]["endpoint"] = "https://RELEASES.example.org:443/u"; }), "ok"},
      {"usage with a trailing slash",
       edit([](auto& d) { d["usage"]["endpoint"] = "https://releases.example.org/u/"; }),
       "usage.endpoint must not end in '/'"},
      {"project links may end in /",
       edit([](auto& d) { d["project_links"]["github"] = "https://code.example.org/"; }), "ok"},
      {"project link with a fragment",
       edit([](auto& d) { d["project_links"]["github"] = "https://code.example.org/#x"; }),
       "project_links.github must be a credential-free HTTPS URL without query or fragment"},
      {"website with an empty fragment",
       edit([](auto& d) { d["project_links"]["website"] = "https://example.org/#"; }),
       "project_links.website must be a credential-free HTTPS URL without query or fragment"},
      {"threshold 1", edit([](auto& d) { d["trusted_release_keys"]["threshold"] = 1; }),
       "trusted_release_keys is invalid: release index authentication failed: trusted-key "
       "threshold must "
       "require at least two active keys and may not exceed the active key count"},
      {"unknown mode", edit([](auto& d) { d["distribution_mode"] = "beta"; }),
       "installer build configuration is invalid: unknown variant `beta`, expected `production` or "
       "`test` at "
       "line 1 column 38"},
      {"usage of the wrong type", edit([](auto& d) { d["usage"] = 5; }),
       "installer build configuration is invalid: invalid type: integer `5`, expected struct "
       "UsageConfig at "
       "line 1 column 141"},
  };
  // The columns count in the compact text: after {"schema":1, the mode key and its colon end at
  // column 32, so "beta" ends at 38.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_json(c.doc), c.expected);
  }
}

TEST(BuildConfigDeathTest, AnInvalidDocumentStopsTheProgram) {
  // This style starts the test program afresh for the dying child instead of only forking it,
  // which is more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a pattern searched for in the error output, so the position may be left
  // off. Schema 2 is unsupported too, but the missing field is reported, because the record is
  // read before its schema is judged.
  EXPECT_DEATH(
      build_config_or_stop(R"({"schema":2})"),
      "compiled installer build configuration failed validation: installer build configuration is "
      "invalid: missing field `distribution_mode`");
}

TEST(BuildConfig, ReaderRefusals) {
  const std::string good = json::compact(test_config());
  // Dropping the closing brace leaves size - 1 characters, and the comma with the quoted key adds
  // 10, so the key ends at column size + 9.
  EXPECT_EQ(outcome(good.substr(0, good.size() - 1) + R"(,"comment":"x"})"),
            "installer build configuration is invalid: unknown field `comment`, expected one of "
            "`schema`, "
            "`distribution_mode`, `minimum_catalog_sequence`, `release_index_url`, `usage`, "
            "`project_links`, "
            "`trusted_release_keys` at line 1 column " +
                std::to_string(good.size() + 9));
  // White space after the object is allowed, so a file may end in a newline.
  EXPECT_EQ(outcome(good + "\n\t \r"), "ok");
  // Only the start of the message is compared, by a search fixed at position 0.
  EXPECT_EQ(
      outcome(good + "x").rfind("installer build configuration is invalid: trailing characters", 0),
      0u);
  // The missing field is noticed at the closing brace, the twelfth character.
  EXPECT_EQ(outcome(R"({"schema":1})"),
            "installer build configuration is invalid: missing field `distribution_mode` at line 1 "
            "column 12");
  EXPECT_EQ(
      outcome(R"({"schema":1,"schema":1})"),
      "installer build configuration is invalid: duplicate field `schema` at line 1 column 20");
  EXPECT_EQ(outcome("[1]"),
            "installer build configuration is invalid: invalid length 1, expected struct "
            "InstallerBuildConfig "
            "with 7 elements at line 1 column 3");
  // The array form, which nothing writes, is read too.
  json::Ordered arr = json::Ordered::array();
  // Needs a name of its own: `items` refers to the object it is called on, and a temporary could
  // be gone before the loop runs.
  const json::Ordered config = test_config();
  // Copies the values in member order and drops the names, so this passes only while `test_config`
  // lists its members in the reader's order.
  for (const auto& [k, v] : config.items()) arr.push_back(v);
  EXPECT_EQ(outcome_json(arr), "ok");
}

}  // namespace
}  // namespace vd::core
