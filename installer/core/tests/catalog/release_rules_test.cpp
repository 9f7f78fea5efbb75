/*
 * Tests how a release index is read, written, checked against the release rules and filtered by
 * distribution mode. read_release_index covers the form of the document alone, while
 * parse_release_index also applies the rules, so tests of defaults use the first and tests of
 * refusals the second. Most refusals start from sample_release, change one thing, serialize the
 * result and compare the complete message, which also fixes the rule that reports first. The
 * distribution tests call apply_distribution_mode directly on releases in memory and look at which
 * survive and with what URLs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "catalog/catalog_test_support.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"

namespace vd::core {
namespace {

using namespace testing;

// Reduces a parse to one string, "ok" or the message shown to the user, so that a table row needs
// a single expected text.
std::string outcome(const std::string& text) {
  auto r = parse_release_index(text);
  return r.ok() ? "ok" : manifest_error_message(r.error());
}

// Goes through the serializer, so an edited release is judged as it would be when read from a
// document, and an edit the writer lost would show up as "ok".
std::string outcome_of(const std::vector<Release>& releases) {
  return outcome(serialize_release_index({5, releases}));
}

// Prefix of the malformed kind. A wrong schema number and a distribution refusal have wordings of
// their own and are compared without it.
std::string bad(std::string m) { return "release index is malformed: " + m; }

TEST(ReleaseRecords, ReadsDefaultsAndWritesCompactly) {
  Release r = sample_release();
  // Sets the optional parts to their empty values first, because the record read back is compared
  // with r as a whole.
  r.android_slot_masks.clear();
  r.corresponding_source.reset();
  r.device_env.clear();
  r.notes.clear();
  json::Ordered doc = release_to_json(r);
  // Two ways of leaving a value out are covered: device_env and notes are missing from the
  // document, while the source and the local path are present as null.
  doc.erase("device_env");
  doc.erase("notes");
  doc["corresponding_source"] = nullptr;
  doc["host_payload"]["local_path"] = nullptr;
  json::Ordered index = {{"schema", 5}, {"releases", {doc}}};
  auto node = json::parse(json::compact(index));
  ASSERT_TRUE(node.ok());
  ReleaseIndex read;
  // Checks the form only, so the empty device_env is accepted here; the rules refuse it at the end
  // of this test.
  ASSERT_TRUE(read_release_index(*node, read).ok());
  ASSERT_EQ(read.releases.size(), 1u);
  EXPECT_EQ(read.releases[0], r);
  const std::string written = serialize_release_index(read);
  // An empty mask list and absent optional values are not written at all. device_env and notes are
  // different: they are written even when empty, and they close the record.
  EXPECT_EQ(written.find("android_slot_masks"), std::string::npos);
  EXPECT_EQ(written.find("corresponding_source"), std::string::npos);
  EXPECT_EQ(written.find("local_path"), std::string::npos);
  EXPECT_NE(written.find(R"("device_env":{},"notes":""}]})"), std::string::npos);
  // "Android" has 7 letters, so the first space of the entire text must be the one right behind
  // it.
  EXPECT_EQ(written.find(' '), written.find("Android 13") + 7);  // no white space but inside texts
  // Without its device environment the release then fails the rules.
  EXPECT_EQ(outcome(written),
            bad(r.id + " is missing boot-critical device environment key VD_DEVICE_FAMILY"));
}

TEST(ReleaseRecords, FullRecordRoundTripsAndKeepsTheLaterOfRepeatedEnvKeys) {
  const ReleaseIndex index{5, {sample_release(), sample_release("android13-chiappa", "chiappa")}};
  // The fixed beginning checked next pins the field order, with schema before releases and name
  // before id; rfind with position 0 is a test for a prefix.
  const std::string text = serialize_release_index(index);
  EXPECT_EQ(text.rfind(R"({"schema":5,"releases":[{"name":"Android 13 for the tablet","id":)", 0),
            0u);
  auto back = parse_release_index(text);
  ASSERT_TRUE(back.ok()) << manifest_error_message(back.error());
  EXPECT_EQ(back.value(), index);

  // Puts a second VERDANE_WIDTH in front of the original one. Inside device_env a repeated key is
  // accepted and the later value, 1620, replaces the 1; a repeated field of the record itself is
  // refused, as ReaderRefusals shows.
  std::string doubled = text;
  const std::string from = R"("device_env":{)";
  doubled.replace(doubled.find(from), from.size(),
                  from + R"("VERDANE_WIDTH":"1","VERDANE_ZZ":"z",)");
  auto node = json::parse(doubled);
  ASSERT_TRUE(node.ok());
  ReleaseIndex read;
  ASSERT_TRUE(read_release_index(*node, read).ok());
  EXPECT_EQ(read.releases[0].device_env.at("VERDANE_WIDTH"), "1620");  // the later value
  const std::string rewritten = serialize_release_index(read);
  EXPECT_LT(rewritten.find("VERDANE_WIDTH"), rewritten.find("VERDANE_ZZ"));  // byte order
}

TEST(ReleaseRecords, ArrayFormsAreRead) {
  const Release r = sample_release();
  // Drops the keys and keeps the values in the order they were written. That order is the meaning
  // of the array form, so it depends on the JSON type keeping insertion order.
  auto as_array = [](const json::Ordered& obj) {
    json::Ordered arr = json::Ordered::array();
    for (const auto& [k, v] : obj.items()) arr.push_back(v);
    return arr;
  };
  // The sample has both its masks and its source filled in. A field that the writer left out would
  // move all later values one place forward.
  json::Ordered rel = release_to_json(r);
  json::Ordered arr = as_array(rel);
  // 6 is the place of host_payload, after name, id, the three pins and device.
  arr[6] = as_array(rel["host_payload"]);  // an artifact as an array too
  // The index itself is an array as well, with the schema number first and the list of releases
  // second.
  EXPECT_EQ(outcome(json::compact(json::Ordered::array({5, json::Ordered::array({arr})}))), "ok");
}

TEST(ReleaseRecords, ReaderRefusals) {
  const std::string good = serialize_release_index({5, {sample_release()}});
  // Changes the first occurrence. If the text to replace is not there, find gives npos and
  // std::string::replace throws, so a row that no longer fits the serialized form fails instead of
  // testing the unchanged document.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Messages are compared by their beginning, as some go on with a list of fields. In the nesting
  // rows the outer object counts as one level, so 127 brackets make 128 and are read, then fail on
  // a type. With 128 brackets the limit is passed at the last one: 23 characters stand before
  // them, and 23 + 128 is column 151. The schema 4 row shows that the schema number is judged
  // before the empty list.
  struct Case {
    const char* what;
    std::string text;
    std::string starts_with;
  } cases[] = {
      {"a misspelt notes", replace(R"("notes":"")", R"("note":"")"),
       bad("unknown field `note`, expected one of")},
      {"an extra artifact field",
       replace(R"("size_bytes":1000)", R"("size_bytes":1000,"mirror":"x")"),
       bad("unknown field `mirror`, expected one of `url`, `sha256`, `size_bytes`, `local_path`")},
      {"a repeated field", replace(R"("notes":"")", R"("notes":"","notes":"")"),
       bad("duplicate field `notes`")},
      {"a missing field", replace(R"("runtime_channel":"android13-ferrari",)", ""),
       bad("missing field `runtime_channel`")},
      {"data_bytes -1", replace(R"("data_bytes":8589934592)", R"("data_bytes":-1)"),
       bad("invalid value: integer `-1`, expected u64")},
      {"data_bytes 1.5", replace(R"("data_bytes":8589934592)", R"("data_bytes":1.5)"),
       bad("invalid type: floating point `1.5`, expected u64")},
      {"size_bytes quoted", replace(R"("size_bytes":1000)", R"("size_bytes":"1000")"),
       bad("invalid type: string \"1000\", expected u64")},
      {"a device_env value that is a number",
       replace(R"("VERDANE_DPI":"229")", R"("VERDANE_DPI":229)"),
       bad("invalid type: integer `229`, expected a string")},
      {"trailing characters", good + "x", bad("trailing characters")},
      {"nesting deeper than 128",
       R"({"schema":5,"releases":)" + std::string(128, '[') + std::string(128, ']') + "}",
       bad("recursion limit exceeded at line 1 column 151")},
      {"nesting of 128 is read",
       R"({"schema":5,"releases":)" + std::string(127, '[') + std::string(127, ']') + "}",
       bad("invalid type: sequence, expected a string")},
      {"schema 4 with an empty list", R"({"schema":4,"releases":[]})",
       "release index uses schema 4; this installer understands 5. Update the installer."},
      {"schema 5 with an empty list", R"({"schema":5,"releases":[]})",
       bad("the release list is empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = outcome(c.text);
    EXPECT_EQ(got.rfind(c.starts_with, 0), 0u) << got;
  }
}

// The number at the start of a label is the rule's place in the checking order. A release that
// breaks two rules gets the message of the earlier one, so an edit must leave all earlier rules
// satisfied to reach the rule it is about.
TEST(ReleaseRules, OneFailingDocumentPerRule) {
  using Edit = std::function<void(Release&)>;
  auto env = [](std::string key, std::string value) -> Edit {
    // Captures by value because key and value are gone once env has returned, while the edit runs
    // later in the loop. Assigning through [] replaces an existing key or adds a new one.
    return [=](Release& r) { r.device_env[key] = value; };
  };
  // The default id of sample_release, with which most of the messages begin.
  const std::string id = "android13-ferrari-3.28.0.172";
  struct Case {
    const char* what;
    // Changes the sample in place and can touch several fields, which is needed where a value is
    // stated twice.
    Edit edit;
    // Rows marked "pass" sit right at a limit. 34359738368 bytes is 32 GiB and is accepted, one
    // byte more is not; four render lanes cannot be exceeded by five, and "+3" is read as 3.
    std::string expected;  // "ok" or the rule's message without the kind's prefix
  } cases[] = {
      {"the sample passes", [](Release&) {}, "ok"},
      {"1: device with a capital letter, id unsafe too",
       [](Release& r) {
         // Breaks rules 1 and 2 together. The family message wins, and it quotes the unsafe id as
         // it stands.
         r.device = "Ferrari";
         r.id = "bad id";
       },
       "bad id names an unsupported device family"},
      {"2: unsafe id", [](Release& r) { r.id = "a/b"; },
       "release id 'a/b' is unsafe or duplicated"},
      {"3: base OS of spaces", [](Release& r) { r.requires_base_os = " \t\xe2\x80\x83"; },
       id + " does not pin the complete stock OS/kernel/Quill ABI"},
      {"3: empty kernel", [](Release& r) { r.requires_kernel_release = ""; },
       id + " does not pin the complete stock OS/kernel/Quill ABI"},
      {"3: quill of zeros", [](Release& r) { r.requires_quill_sha256 = std::string(64, '0'); },
       id + " does not pin the complete stock OS/kernel/Quill ABI"},
      {"3: quill upper case",
       [](Release& r) { r.requires_quill_sha256 = std::string(63, 'a') + "A"; },
       id + " does not pin the complete stock OS/kernel/Quill ABI"},
      {"4: channel with a dot",
       [](Release& r) {
         // Both places get the same text, so the dot in the channel is the one thing wrong and
         // rule 10, on differing channels, has nothing to report.
         r.runtime_channel = "android13.x";
         r.device_env["VERDANE_RUNTIME_CHANNEL"] = "android13.x";
       },
       id + " has an unsafe runtime channel"},
      {"5: no units", [](Release& r) { r.enabled_units.clear(); },
       id + " does not state the units and paths its payload installs"},
      {"5: no paths", [](Release& r) { r.required_paths.clear(); },
       id + " does not state the units and paths its payload installs"},
      {"6: absolute path", [](Release& r) { r.required_paths.push_back("/etc/x"); },
       id + " names an unsafe unit or path: /etc/x"},
      {"6: path with ..", [](Release& r) { r.required_paths.push_back("usr/..x"); },
       id + " names an unsafe unit or path: usr/..x"},
      {"6: unit with a space", [](Release& r) { r.enabled_units.push_back("a b.service"); },
       id + " names an unsafe unit or path: a b.service"},
      {"7: another unit type", [](Release& r) { r.android_slot_masks = {"x.mount"}; },
       id + " names an unsafe or duplicate Android-slot mask: x.mount"},
      {"7: two dots", [](Release& r) { r.android_slot_masks = {"x.y.service"}; },
       id + " names an unsafe or duplicate Android-slot mask: x.y.service"},
      {"7: begins with the dot", [](Release& r) { r.android_slot_masks = {".service"}; },
       id + " names an unsafe or duplicate Android-slot mask: .service"},
      {"7: equals an enabled unit",
       [](Release& r) {
         // The name would be a valid mask by itself; it is refused because the same unit is also
         // enabled.
         r.android_slot_masks = {"ab.service"};
         r.enabled_units.push_back("ab.service");
       },
       id + " names an unsafe or duplicate Android-slot mask: ab.service"},
      {"7: begins with vd-inkd", [](Release& r) { r.android_slot_masks = {"vd-inkd-x.service"}; },
       id + " names an unsafe or duplicate Android-slot mask: vd-inkd-x.service"},
      {"7: begins with verdane", [](Release& r) { r.android_slot_masks = {"verdanex.timer"}; },
       id + " names an unsafe or duplicate Android-slot mask: verdanex.timer"},
      {"7: repeated",
       [](Release& r) {
         // Each entry would pass alone, so the message comes from the second one repeating the
         // first. In the two length rows that follow, ".service" adds 8 characters: 89 + 8 = 97 is
         // refused and 88 + 8 = 96 passes.
         r.android_slot_masks = {"a.path", "a.path"};
       },
       id + " names an unsafe or duplicate Android-slot mask: a.path"},
      {"7: 97 characters",
       [](Release& r) { r.android_slot_masks = {std::string(89, 'm') + ".service"}; },
       id + " names an unsafe or duplicate Android-slot mask: " + std::string(89, 'm') +
           ".service"},
      {"7: 96 characters pass",
       [](Release& r) { r.android_slot_masks = {std::string(88, 'm') + ".service"}; }, "ok"},
      {"7: seventeen valid masks name the first",
       [](Release& r) {
         r.android_slot_masks.clear();
         // Every generated name is valid and different, so the number of masks is what fails. The
         // message has no single culprit to name and gives the first, m0.socket.
         for (int i = 0; i < 17; ++i)
           r.android_slot_masks.push_back("m" + std::to_string(i) + ".socket");
       },
       id + " names an unsafe or duplicate Android-slot mask: m0.socket"},
      {"8: lower-case key", env("VERDANE_x", "1"), id + ".device_env has an unsafe key or value"},
      {"8: key without the prefix", env("OTHER", "1"),
       id + ".device_env has an unsafe key or value"},
      {"8: value with a quote", env("VERDANE_DEVICE_NAME", "a\"b"),
       id + ".device_env has an unsafe key or value"},
      {"8: value with a semicolon", env("VERDANE_DEVICE_NAME", "a;b"),
       id + ".device_env has an unsafe key or value"},
      {"9: missing key", [](Release& r) { r.device_env.erase("VERDANE_GATEWAY"); },
       id + " is missing boot-critical device environment key VERDANE_GATEWAY"},
      {"10: two channels", env("VERDANE_RUNTIME_CHANNEL", "other"),
       id + " states two different runtime channels"},
      {"11: two families", env("VD_DEVICE_FAMILY", "chiappa"),
       id + " states two different device families"},
      {"12: empty width", env("VERDANE_WIDTH", ""), id + " has invalid VERDANE_WIDTH"},
      {"12: zero lanes", env("VERDANE_CPU_RENDER_LANES", "0"),
       id + " has invalid VERDANE_CPU_RENDER_LANES"},
      {"12: dpi beyond 32 bits", env("VERDANE_DPI", "4294967296"), id + " has invalid VERDANE_DPI"},
      {"13: five lanes", env("VERDANE_CPU_RENDER_LANES", "5"),
       id + " has an unsupported CPU render-lane count"},
      {"12-13: +3 lanes pass", env("VERDANE_CPU_RENDER_LANES", "+3"), "ok"},
      {"14: leading zero passes", env("VERDANE_DATA_BYTES", "08589934592"), "ok"},
      {"14: unit after the number", env("VERDANE_DATA_BYTES", "8589934592B"),
       id + " states two different Android userdata sizes"},
      {"14: another size", env("VERDANE_DATA_BYTES", "8589934593"),
       id + " states two different Android userdata sizes"},
      {"15: capital GPU mode", env("VERDANE_GPU_MODE", "Auto"),
       id + " names a GPU mode the host runtime refuses"},
      {"16: version with a dot", env("VERDANE_VERSION", "13.0"),
       id + " has invalid Android version, SDK, or kernel release metadata"},
      {"16: SDK zero", env("VERDANE_SDK", "0"),
       id + " has invalid Android version, SDK, or kernel release metadata"},
      {"16: empty kernel", env("VERDANE_KERNEL_RELEASE", ""),
       id + " has invalid Android version, SDK, or kernel release metadata"},
      {"17: guest equals host", env("VERDANE_GUEST_ADDRESS", "192.168.250.1/24"),
       id + " has inconsistent Android host/guest network metadata"},
      {"17: host prefix 25", env("VERDANE_HOST_ADDRESS", "192.168.250.1/25"),
       id + " has inconsistent Android host/guest network metadata"},
      {"17: network with host bits", env("VERDANE_NETWORK", "192.168.250.5/24"),
       id + " has inconsistent Android host/guest network metadata"},
      {"17: gateway outside", env("VERDANE_GATEWAY", "192.168.251.1"),
       id + " has inconsistent Android host/guest network metadata"},
      {"17: gateway with a leading zero", env("VERDANE_GATEWAY", "192.168.250.01"),
       id + " has inconsistent Android host/guest network metadata"},
      {"17: prefix 0",
       [](Release& r) {
         // With a prefix of 0 the network has no host bits set, all addresses lie inside it, and
         // host, guest and gateway differ. Everything else is consistent, so the prefix itself is
         // what gets refused.
         r.device_env["VERDANE_NETWORK"] = "0.0.0.0/0";
         r.device_env["VERDANE_HOST_ADDRESS"] = "1.1.1.1/0";
         r.device_env["VERDANE_GUEST_ADDRESS"] = "2.2.2.2/0";
         r.device_env["VERDANE_GATEWAY"] = "3.3.3.3";
       },
       id + " has inconsistent Android host/guest network metadata"},
      {"17: prefix written +024",
       [](Release& r) {
         r.device_env["VERDANE_NETWORK"] = "192.168.250.0/+024";
         r.device_env["VERDANE_HOST_ADDRESS"] = "192.168.250.1/24";
       },
       "ok"},
      {"18: one byte under 1 GiB",
       [](Release& r) {
         // 1 GiB is 1073741824, so this is one byte short. Both statements of the size change
         // together; otherwise rule 14 would report two different sizes before rule 18 is reached.
         r.data_bytes = 1073741823;
         r.device_env["VERDANE_DATA_BYTES"] = "1073741823";
       },
       id + " declares an implausible Android userdata size"},
      {"18: 1 GiB passes",
       [](Release& r) {
         // The lower limit belongs to the allowed range.
         r.data_bytes = 1073741824;
         r.device_env["VERDANE_DATA_BYTES"] = "1073741824";
       },
       "ok"},
      {"18: 64 GiB passes",
       [](Release& r) {
         // 64 * 1073741824 = 68719476736, the upper limit, which is allowed too.
         r.data_bytes = 68719476736;
         r.device_env["VERDANE_DATA_BYTES"] = "68719476736";
       },
       "ok"},
      {"18: above 64 GiB",
       [](Release& r) {
         // One byte above the upper limit, again in both places.
         r.data_bytes = 68719476737;
         r.device_env["VERDANE_DATA_BYTES"] = "68719476737";
       },
       id + " declares an implausible Android userdata size"},
      {"19: no source", [](Release& r) { r.corresponding_source.reset(); },
       id + " does not offer corresponding source"},
      {"20a: upper-case digest", [](Release& r) { r.boot_writers.sha256 = std::string(64, 'B'); },
       id + ".boot_writers has no lowercase hex sha256"},
      {"20b: size 0", [](Release& r) { r.host_payload.size_bytes = 0; },
       id + ".host_payload has no valid bounded size"},
      {"20b: size above 32 GiB", [](Release& r) { r.runtime_rootfs.size_bytes = 34359738369ull; },
       id + ".runtime_rootfs has no valid bounded size"},
      {"20b: 32 GiB passes", [](Release& r) { r.runtime_rootfs.size_bytes = 34359738368ull; },
       "ok"},
      {"20c: local path", [](Release& r) { r.slotctl.local_path = "C:/x"; },
       id + ".slotctl names a file on this computer; a published index may not"},
      {"20d: not a URL", [](Release& r) { r.runtime_overlay.url = "overlay.img"; },
       id + ".runtime_overlay has an invalid URL: relative URL without a base"},
      {"20d: bad port", [](Release& r) { r.runtime_overlay.url = "https://h:99999/a"; },
       id + ".runtime_overlay has an invalid URL: port number out of range"},
      {"20e: path ends in /",
       [](Release& r) { r.host_payload.url = "https://downloads.example.org/stable/"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: empty query", [](Release& r) { r.host_payload.url += "?"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: query", [](Release& r) { r.host_payload.url += "?a=1"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: empty fragment", [](Release& r) { r.host_payload.url += "#"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: http",
       [](Release& r) { r.host_payload.url = "http://downloads.example.org/stable/x.tar"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: user name",
       [](Release& r) { r.host_payload.url = "https://u@downloads.example.org/stable/x.tar"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: percent-encoded basename",
       [](Release& r) { r.host_payload.url = "https://h.example.org/stable/a%20b.tar"; },
       id + ".host_payload is not a plain https artifact URL with a safe basename"},
      {"20e: a port is allowed",
       [](Release& r) { r.host_payload.url = "https://downloads.example.org:8443/stable/x.tar"; },
       "ok"},
      {"20: source checked last", [](Release& r) { r.corresponding_source->sha256 = "x"; },
       id + ".corresponding_source has no lowercase hex sha256"},
      {"20f: same basename in other folders",
       [](Release& r) { r.slotctl.url = "https://other.example.org/x/boot-writers.tar"; },
       id + " uses the same cache basename for more than one artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample for each row, so no edit carries over to the next.
    Release r = sample_release();
    c.edit(r);
    // The complete message has to be equal, unlike in ReaderRefusals, so the id or artifact named
    // in it is checked as well.
    EXPECT_EQ(outcome_of({r}), c.expected == "ok" ? "ok" : bad(c.expected));
  }
}

TEST(ReleaseRules, IdsAreUniqueAcrossTheCatalog) {
  // Ids must differ even between families, since the two releases here are for different devices.
  EXPECT_EQ(outcome_of({sample_release("same"), sample_release("same", "chiappa")}),
            bad("release id 'same' is unsafe or duplicated"));
  Release second = sample_release("second", "chiappa");
  // Changed after construction, so device_env still says "chiappa". That mismatch belongs to rule
  // 11, and the family message of rule 1 comes first. It names the second release, which shows
  // that the check goes on past a valid first one.
  second.device = "Chiappa";
  EXPECT_EQ(outcome_of({sample_release("first"), second}),
            bad("second names an unsupported device family"));
}

TEST(ValueForms, Ipv4AndBasenames) {
  // The first part ends up in the highest byte: 192, 168, 250 and 1 are c0, a8, fa and 01.
  EXPECT_EQ(parse_ipv4_address("192.168.250.1"), 0xc0a8fa01u);
  EXPECT_FALSE(parse_ipv4_address("192.168.250"));
  EXPECT_FALSE(parse_ipv4_address("192.168.250.256"));
  EXPECT_FALSE(parse_ipv4_address("192.168.250.1.1"));
  EXPECT_FALSE(parse_ipv4_address("+1.2.3.4"));
  EXPECT_FALSE(parse_ipv4_cidr("1.2.3.4/33"));
  EXPECT_FALSE(parse_ipv4_cidr("1.2.3.4/-1"));
  // The prefix may have a plus sign and leading zeros, here giving 32, the largest one allowed; 33
  // and -1 are refused above.
  EXPECT_EQ(parse_ipv4_cidr("1.2.3.4/+0032")->prefix, 32u);
  EXPECT_TRUE(is_safe_basename("a.b-c_d"));
  // Dots are allowed inside a name, but these two would mean a directory.
  EXPECT_FALSE(is_safe_basename(".."));
  EXPECT_FALSE(is_safe_basename("."));
  EXPECT_FALSE(is_safe_basename(""));
}

// ---- Distribution

std::vector<std::string> urls(const Release& r) {
  // Dereferences corresponding_source, so the release must have one. The order is that of the
  // expected list in TestModeRewritesToTheTestSibling.
  return {r.host_payload.url,    r.boot_writers.url, r.runtime_rootfs.url,
          r.runtime_overlay.url, r.slotctl.url,      r.corresponding_source->url};
}

TEST(DistributionMode, ArtifactDirectory) {
  // The result is in normal form, with the host in lower case and the default port 443 removed, so
  // two spellings of one directory compare equal. The second part is the last folder name alone,
  // "stable" and not "a/stable".
  EXPECT_EQ(artifact_directory("https://DL.example.org:443/a/stable/x.img"),
            (ArtifactDirectory{"https://dl.example.org/a/stable", "stable"}));
  EXPECT_EQ(artifact_directory("https://dl.example.org:8443/stable/x.img"),
            (ArtifactDirectory{"https://dl.example.org:8443/stable", "stable"}));
  // A file directly under the host has no folder to name, so there is no result; the lines below
  // refuse an encoded folder name, an empty query and plain http in the same way.
  EXPECT_FALSE(artifact_directory("https://dl.example.org/x.img"));
  EXPECT_FALSE(artifact_directory("https://dl.example.org/a%20b/x.img"));
  EXPECT_FALSE(artifact_directory("https://dl.example.org/stable/x.img?"));
  EXPECT_FALSE(artifact_directory("http://dl.example.org/stable/x.img"));
}

TEST(DistributionMode, ProductionKeepsOrdinaryReleasesOnly) {
  Release split = sample_release("split");
  // One artifact in another folder is enough to make the release unusable. The corresponding
  // source does not count for this: in the ordinary sample it lies on a different host.
  split.slotctl.url = "https://downloads.example.org/other/vd-slotctl";
  Release test_dir = sample_release("testdir", "ferrari", "stable-test");
  Release root = sample_release("root");
  for (Artifact* a : {&root.host_payload, &root.boot_writers, &root.runtime_rootfs,
                      &root.runtime_overlay, &root.slotctl}) {
    // Keeps the file name after the last slash and puts it directly under the host, which leaves
    // the five artifacts together but without a folder.
    a->url = "https://downloads.example.org/" + a->url.substr(a->url.rfind('/') + 1);
  }
  const Release ordinary = sample_release("ordinary");
  EXPECT_EQ(artifact_directory_kind(split), ArtifactDirectoryKind::Unusable);
  EXPECT_EQ(artifact_directory_kind(test_dir), ArtifactDirectoryKind::Test);
  EXPECT_EQ(artifact_directory_kind(root), ArtifactDirectoryKind::Unusable);
  EXPECT_EQ(artifact_directory_kind(ordinary), ArtifactDirectoryKind::Ordinary);
  // The ending "-test" decides, even when nothing stands before it.
  EXPECT_EQ(artifact_directory_kind(sample_release("x", "ferrari", "-test")),
            ArtifactDirectoryKind::Test);

  // Releases that do not qualify are dropped without an error as long as one remains, and the one
  // kept is unchanged.
  auto kept =
      apply_distribution_mode({5, {split, test_dir, ordinary, root}}, DistributionMode::Production);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->releases.size(), 1u);
  EXPECT_EQ(kept->releases[0], ordinary);

  // When nothing remains the result is an error and not an empty catalog.
  auto none = apply_distribution_mode({5, {split}}, DistributionMode::Production);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      manifest_error_message(none.error()),
      "release distribution policy refused the catalog: no production release has all installation "
      "artifacts in one ordinary release directory");
}

TEST(DistributionMode, TestModeRewritesToTheTestSibling) {
  Release ordinary = sample_release("ordinary");
  // Another spelling of the directory used by the other four artifacts. The release still counts
  // as having one directory, and the rewritten URL comes out in normal form.
  ordinary.host_payload.url = "https://Downloads.example.org:443/stable/host-payload.tar";
  const Release test_dir = sample_release("testdir", "ferrari", "stable-test");
  Release root = sample_release("root");
  for (Artifact* a : {&root.host_payload, &root.boot_writers, &root.runtime_rootfs,
                      &root.runtime_overlay, &root.slotctl}) {
    a->url = "https://downloads.example.org/" + a->url.substr(a->url.rfind('/') + 1);
  }
  auto out = apply_distribution_mode({5, {ordinary, root, test_dir}}, DistributionMode::Test);
  ASSERT_TRUE(out.ok());
  // root is dropped because it has no folder whose name could get the ending; the other two keep
  // their order.
  ASSERT_EQ(out->releases.size(), 2u);
  // "stable" becomes "stable-test" for the five installation artifacts, while the source URL in
  // the last place stays as it was.
  EXPECT_EQ(urls(out->releases[0]),
            (std::vector<std::string>{"https://downloads.example.org/stable-test/host-payload.tar",
                                      "https://downloads.example.org/stable-test/boot-writers.tar",
                                      "https://downloads.example.org/stable-test/rootfs.img",
                                      "https://downloads.example.org/stable-test/overlay.img",
                                      "https://downloads.example.org/stable-test/vd-slotctl",
                                      "https://source.example.org/src/source.tar.xz"}));
  // Built from the input with just these five URLs replaced, so the comparison of whole releases
  // catches a change to any other field.
  Release expected = ordinary;
  for (Artifact* a : {&expected.host_payload, &expected.boot_writers, &expected.runtime_rootfs,
                      &expected.runtime_overlay, &expected.slotctl}) {
    a->url = "https://downloads.example.org/stable-test/" + a->url.substr(a->url.rfind('/') + 1);
  }
  EXPECT_EQ(out->releases[0], expected);  // nothing else changed
  EXPECT_EQ(out->releases[1], test_dir);  // already a test release: unchanged

  // As in production mode, a catalog with no release left is refused, here with a message about
  // the missing directory.
  auto none = apply_distribution_mode({5, {root}}, DistributionMode::Test);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(manifest_error_message(none.error()),
            "release distribution policy refused the catalog: no release has a complete artifact "
            "directory "
            "that can be mapped to a sibling ending in '-test'");
}

}  // namespace
}  // namespace vd::core
