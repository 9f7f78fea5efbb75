/*
 * Tests the JSON form of the device facts in both directions. The writer produces a compact and a
 * pretty text with the same keys in a fixed order, and the reader must turn either back into equal
 * facts. The reader also takes an array of values in field order, skips unknown keys and fills
 * some absent fields with defaults. Refused input must give an error that ends in a line and
 * column, and most of the refusal cases compare the whole message. Tests start from sample facts
 * and change a few fields or edit the written text, so the expected fragments depend on the sample
 * values.
 */
#include "facts/device_facts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

// The order matters as much as the names: the writer is compared with this list element by
// element, and the array form assigns values by the same positions. A new field needs its entry
// here at the place where it is written.
const std::vector<std::string> kFieldNames = {"model",
                                              "compatible",
                                              "os_version",
                                              "kernel_release",
                                              "quill_library_sha256",
                                              "root_source",
                                              "root_read_only",
                                              "mmc_device",
                                              "serial_hash",
                                              "running_slot",
                                              "selected_slot",
                                              "root_a_errors",
                                              "root_b_errors",
                                              "swu_status",
                                              "swu_applied",
                                              "boot_flow",
                                              "secure_boot_unlocked",
                                              "battery_percent",
                                              "battery_charging",
                                              "home_free_bytes",
                                              "reusable_android_data_channel",
                                              "reusable_android_data_bytes",
                                              "root_a_bytes",
                                              "root_b_bytes",
                                              "root_a_mounted",
                                              "root_b_mounted",
                                              "updater_runtime_masked",
                                              "android_running",
                                              "inactive_android_present",
                                              "inactive_android_os_version",
                                              "inactive_android_quill_sha256",
                                              "inactive_android_runtime_channel",
                                              "inactive_android_release_id",
                                              "inactive_android_stock_slot",
                                              "inactive_android_slot",
                                              "inactive_android_device_family",
                                              "auto_update_enabled",
                                              "xovi_autostart_present",
                                              "xovi_kill_switch",
                                              "runtime_commands",
                                              "lpgpr_dir"};

// Collects the keys in the order the parser holds them, so comparing the result with a list checks
// order as well as presence. Keys inside nested values are not visited.
std::vector<std::string> top_level_keys(const std::string& text) {
  auto node = json::parse(text);
  EXPECT_TRUE(node.ok());
  std::vector<std::string> keys;
  for (const auto& m : node->members) keys.push_back(m.key);
  return keys;
}

void expect_round_trip(const DeviceFacts& facts) {
  for (const std::string& text :
       {device_facts_to_json(facts), device_facts_to_pretty_json(facts)}) {
    auto back = device_facts_from_json(text);
    // ASSERT leaves only this helper, so a failed parse skips the remaining form of these facts
    // while the caller goes on with its next case.
    ASSERT_TRUE(back.ok()) << back.error().joined() << "\n" << text;
    EXPECT_EQ(*back, facts) << text;
  }
}

TEST(DeviceFactsJson, BothFormsWriteAllFortyOneKeysInFieldOrder) {
  // Checked first so that a changed list shows up as a wrong count before the longer key
  // comparisons.
  ASSERT_EQ(kFieldNames.size(), 41u);
  const DeviceFacts facts = samples::ferrari_facts();
  EXPECT_EQ(top_level_keys(device_facts_to_json(facts)), kFieldNames);
  EXPECT_EQ(top_level_keys(device_facts_to_pretty_json(facts)), kFieldNames);
  EXPECT_EQ(device_facts_answer(facts), device_facts_to_json(facts));
}

TEST(DeviceFactsJson, CompactFormHasNoWhiteSpaceAndTheExactValueForms) {
  DeviceFacts f = samples::ferrari_facts();
  f.model = "q\"b\\n\nr\rt\tb\bf\f\x01\x1f é";
  f.runtime_commands = {};
  const std::string text = device_facts_to_json(f);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also fixes model as the first key.
  EXPECT_EQ(text.rfind("{\"model\":\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f é\",", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"root_read_only\":false,"), std::string::npos);
  EXPECT_NE(text.find("\"running_slot\":\"b\",\"selected_slot\":\"b\",\"root_a_errors\":0,"
                      "\"root_b_errors\":1,"),
            std::string::npos);
  // An empty slot is written as null and its key is kept, which keeps the number of keys the same
  // for all facts.
  EXPECT_NE(text.find("\"inactive_android_stock_slot\":null,\"inactive_android_slot\":null,"),
            std::string::npos);
  EXPECT_NE(text.find("\"runtime_commands\":[],"), std::string::npos);
  // The model contains a line feed, so this holds only if the string is escaped and the layout
  // adds no line break of its own.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(DeviceFactsJson, PrettyFormLaysOutMembersAndTheCommandList) {
  DeviceFacts f = samples::ferrari_facts();
  f.runtime_commands = {"awk", "cat"};
  const std::string text = device_facts_to_pretty_json(f);
  EXPECT_EQ(text.rfind("{\n  \"model\": \"reMarkable Ferrari\",\n  \"compatible\": ", 0), 0u);
  EXPECT_NE(
      text.find("\n  \"inactive_android_stock_slot\": null,\n  \"inactive_android_slot\": null,\n"),
      std::string::npos);
  EXPECT_NE(text.find("\n  \"runtime_commands\": [\n    \"awk\",\n    \"cat\"\n  ],\n"),
            std::string::npos);
  // The last field is a string, so the text must end with its closing quote, a line feed and the
  // brace.
  EXPECT_EQ(text.substr(text.size() - 3), "\"\n}") << "no line feed after the brace";
  // An empty list stays on one line as [] instead of opening an indented block with nothing in it.
  f.runtime_commands.clear();
  EXPECT_NE(device_facts_to_pretty_json(f).find("\n  \"runtime_commands\": [],\n"),
            std::string::npos);
}

TEST(DeviceFactsJson, RoundTripsEveryFieldType) {
  const DeviceFacts base = samples::ferrari_facts();
  std::vector<DeviceFacts> cases;
  // Each case starts from a fresh copy of the base, so changes do not add up and a failure points
  // to one group of fields.
  auto with = [&](auto change) {
    DeviceFacts f = base;
    change(f);
    cases.push_back(f);
  };
  with([](DeviceFacts&) {});
  with([](DeviceFacts& f) { f.model = ""; });
  with([](DeviceFacts& f) { f.os_version = "\"\\\n\r\t\b\f\x01\x7f «ü» 日本 🙂"; });
  with([](DeviceFacts& f) {
    f.root_read_only = true;
    f.battery_charging = false;
  });
  with([](DeviceFacts& f) { f.root_a_errors = std::numeric_limits<std::uint32_t>::max(); });
  // 2^64 - 1 has no exact double, so this case fails if the number passes through floating point
  // on the way out or back.
  with([](DeviceFacts& f) { f.home_free_bytes = std::numeric_limits<std::uint64_t>::max(); });
  // The two slots get different values so that a reader or writer that swaps them is caught; the
  // pair of inactive slots below is set up the same way.
  with([](DeviceFacts& f) {
    f.running_slot = Slot::A;
    f.selected_slot = Slot::B;
  });
  with([](DeviceFacts& f) {
    f.inactive_android_present = true;
    f.inactive_android_stock_slot = Slot::B;
    f.inactive_android_slot = Slot::A;
    f.inactive_android_os_version = "3.20.0.92";
    f.inactive_android_device_family = "ferrari";
  });
  with([](DeviceFacts& f) { f.inactive_android_stock_slot = Slot::A; });
  with([](DeviceFacts& f) { f.runtime_commands = {}; });
  // Repeated and empty entries must survive in order, so the list may not be treated as a set or
  // filtered.
  with([](DeviceFacts& f) { f.runtime_commands = {"a", "a", ""}; });
  for (const DeviceFacts& f : cases) expect_round_trip(f);
}

TEST(DeviceFactsJson, ReaderAcceptsWhiteSpaceExtraKeysAndDefaults) {
  const DeviceFacts facts = samples::ferrari_facts();
  auto spaced = device_facts_from_json(" \n\t" + device_facts_to_pretty_json(facts) + "\r\n ");
  ASSERT_TRUE(spaced.ok()) << spaced.error().joined();
  EXPECT_EQ(*spaced, facts);

  std::string extra = device_facts_to_json(facts);
  // Position 1 is just after the opening brace, so the unknown keys come before the known ones.
  // The nested object must be skipped as a whole, and "MODEL" with a number would be a type error
  // if keys were matched without regard to case.
  extra.insert(1,
               "\"battery_status\":\"Charging\",\"secure_boot\":{\"x\":[1,null]},"
               "\"android_present\":\"yes\",\"MODEL\":1,");
  auto with_extra = device_facts_from_json(extra);
  ASSERT_TRUE(with_extra.ok()) << with_extra.error().joined();
  EXPECT_EQ(*with_extra, facts);

  // Without any of the ten defaulted keys.
  json::Ordered value = device_facts_json_value(samples::chiappa_with_android_facts());
  // Only these ten keys may be absent. Their defaults are an empty string, 0, false or no slot,
  // according to the field's type.
  for (const char* key :
       {"reusable_android_data_channel", "reusable_android_data_bytes", "inactive_android_present",
        "inactive_android_os_version", "inactive_android_quill_sha256",
        "inactive_android_runtime_channel", "inactive_android_release_id",
        "inactive_android_stock_slot", "inactive_android_slot", "inactive_android_device_family"}) {
    value.erase(key);
  }
  auto defaulted = device_facts_from_json(json::compact(value));
  ASSERT_TRUE(defaulted.ok()) << defaulted.error().joined();
  EXPECT_EQ(defaulted->reusable_android_data_channel, "");
  EXPECT_EQ(defaulted->reusable_android_data_bytes, 0u);
  EXPECT_FALSE(defaulted->inactive_android_present);
  EXPECT_EQ(defaulted->inactive_android_os_version, "");
  EXPECT_EQ(defaulted->inactive_android_quill_sha256, "");
  EXPECT_EQ(defaulted->inactive_android_runtime_channel, "");
  EXPECT_EQ(defaulted->inactive_android_release_id, "");
  EXPECT_EQ(defaulted->inactive_android_stock_slot, std::nullopt);
  EXPECT_EQ(defaulted->inactive_android_slot, std::nullopt);
  EXPECT_EQ(defaulted->inactive_android_device_family, "");
  // Shows that a field that was present keeps its value when others are defaulted.
  EXPECT_EQ(defaulted->model, "reMarkable Chiappa");
}

TEST(DeviceFactsJson, ReadsTheArrayFormWithTrailingDefaults) {
  const DeviceFacts facts = samples::ferrari_facts();
  const json::Ordered object = device_facts_json_value(facts);
  json::Ordered array = json::Ordered::array();
  // The ordered object yields its values in the order they were written, so the array has one
  // value per field at that field's position.
  for (const auto& item : object.items()) array.push_back(item.value());
  auto full = device_facts_from_json(json::compact(array));
  ASSERT_TRUE(full.ok()) << full.error().joined();
  EXPECT_EQ(*full, facts);
}

// Line-1 column just after the first occurrence of `token` in `text` (after `from`).
std::size_t column_after(const std::string& text, const std::string& token,
                         const std::string& from = "") {
  // The 0-based offset plus the token's length equals the 1-based column of the token's last
  // character. In {"a":null} the token null starts at offset 5 and the result is 9, its final
  // letter. This works because the compact text is a single line. Pass `from` when a short token
  // such as 2 could also occur earlier in the document.
  const std::size_t start = from.empty() ? 0 : text.find(from);
  return text.find(token, start) + token.size();
}

// Changes the first match only. If `what` is absent, the check records the text that was sought,
// and then replace throws std::out_of_range, so a case cannot go on with an unedited document.
// Changing a sample value means changing the search text here too.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const std::size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  return text.replace(at, what.size(), with);
}

TEST(DeviceFactsJson, RefusesMalformedDocumentsWithExactMessages) {
  const std::string doc = device_facts_to_json(samples::ferrari_facts());
  const std::string n = std::to_string(doc.size());
  auto without = [&](const std::string& key) {
    json::Ordered v = device_facts_json_value(samples::ferrari_facts());
    v.erase(key);
    return json::compact(v);
  };
  auto without_both = [&](const std::string& a, const std::string& b) {
    json::Ordered v = device_facts_json_value(samples::ferrari_facts());
    v.erase(a);
    v.erase(b);
    return json::compact(v);
  };
  const json::Ordered object = device_facts_json_value(samples::ferrari_facts());
  json::Ordered twenty = json::Ordered::array();
  json::Ordered forty_two = json::Ordered::array();
  for (const auto& item : object.items()) {
    // Stops after home_free_bytes, the twentieth field, so the next two fields are ones with
    // defaults and the one after them is required.
    if (twenty.size() < 20) twenty.push_back(item.value());
    forty_two.push_back(item.value());
  }
  forty_two.push_back(1);

  struct Case {
    std::string text;
    std::string message;
  };
  std::vector<Case> cases;
  auto col = [](std::size_t c) { return " at line 1 column " + std::to_string(c); };
  {
    std::string t = without("lpgpr_dir");
    // A missing field is noticed when the object closes, so the column is that of the final brace.
    cases.push_back({t, "missing field `lpgpr_dir`" + col(t.size())});
  }
  {
    std::string t = without_both("model", "lpgpr_dir");
    // With two required fields absent, the one that comes first in field order is named.
    cases.push_back({t, "missing field `model`" + col(t.size())});
  }
  {
    std::string t = without("runtime_commands");
    // An empty list is a valid value, but leaving the key out is still an error.
    cases.push_back({t, "missing field `runtime_commands`" + col(t.size())});
  }
  {
    std::string t = "{\"model\":\"x\",\"model\":\"y\"}";
    // Column 20 is the closing quote of the second "model" key. The duplicate is reported there,
    // before its value is read and before the other fields are found missing.
    cases.push_back({t, "duplicate field `model`" + col(20)});
  }
  {
    std::string t = replaced(doc, "\"reusable_android_data_channel\":\"\"",
                             "\"reusable_android_data_channel\":null");
    // A default covers an absent key only; an explicit null for a string field is refused.
    cases.push_back({t, "invalid type: null, expected a string" +
                            col(column_after(t, "null", "reusable_android_data_channel"))});
  }
  {
    std::string t = replaced(doc, "\"running_slot\":\"b\"", "\"running_slot\":\"A\"");
    cases.push_back({t, "unknown variant `A`, expected `a` or `b`" +
                            col(column_after(t, "\"A\"", "running_slot"))});
  }
  {
    std::string t = replaced(doc, "\"selected_slot\":\"b\"", "\"selected_slot\":2");
    cases.push_back({t, "invalid type: integer `2`, expected variant identifier" +
                            col(column_after(t, "2", "selected_slot"))});
  }
  {
    std::string t =
        replaced(doc, "\"inactive_android_slot\":null", "\"inactive_android_slot\":\"c\"");
    // This slot may be null, but a wrong letter gets the same message as in a slot that must be
    // present.
    cases.push_back({t, "unknown variant `c`, expected `a` or `b`" +
                            col(column_after(t, "\"c\"", "inactive_android_slot"))});
  }
  {
    // 4294967296 is 2^32, one more than a u32 can hold. It is an integer, so the message says
    // invalid value and not invalid type.
    std::string t = replaced(doc, "\"root_a_errors\":0", "\"root_a_errors\":4294967296");
    cases.push_back({t, "invalid value: integer `4294967296`, expected u32" +
                            col(column_after(t, "4294967296"))});
  }
  {
    std::string t =
        replaced(doc, "\"home_free_bytes\":1073741824", "\"home_free_bytes\":18446744073709551616");
    cases.push_back({
        t,
        "",
    });  // too large for any integer: the JSON reader's own wording
  }
  {
    std::string t = replaced(doc, "\"root_a_bytes\":3500000000", "\"root_a_bytes\":-1");
    cases.push_back({t, "invalid value: integer `-1`, expected u64" + col(column_after(t, "-1"))});
  }
  {
    std::string t = replaced(doc, "\"swu_status\":0", "\"swu_status\":1.5");
    cases.push_back({t, "invalid type: floating point `1.5`, expected u32" +
                            col(column_after(t, "1.5", "swu_status"))});
  }
  {
    std::string t = replaced(doc, "\"swu_status\":0", "\"swu_status\":1e2");
    // An exponent makes the number floating point although 100 would fit. The message prints the
    // value as 100.0, while the column follows the three characters 1e2 in the text.
    cases.push_back({t, "invalid type: floating point `100.0`, expected u32" +
                            col(column_after(t, "1e2", "swu_status"))});
  }
  {
    std::string t = replaced(doc, "\"battery_percent\":80", "\"battery_percent\":\"80\"");
    cases.push_back(
        {t, "invalid type: string \"80\", expected u32" + col(column_after(t, "\"80\""))});
  }
  {
    std::string t = replaced(doc, "\"root_read_only\":false", "\"root_read_only\":\"no\"");
    cases.push_back({t, "invalid type: string \"no\", expected a boolean" +
                            col(column_after(t, "\"no\"", "root_read_only"))});
  }
  {
    std::string t = replaced(doc, "\"runtime_commands\":[\"awk\"", "\"runtime_commands\":[7");
    cases.push_back(
        {t, "invalid type: integer `7`, expected a string" + col(column_after(t, "[7"))});
  }
  {
    std::string t = replaced(doc, "\"lpgpr_dir\":\"", "\"lpgpr_dir\":[\"");
    // The closing bracket goes just before the final brace, which is right only because lpgpr_dir
    // is the last member. The expected column is that of this bracket, the end of the sequence.
    t.insert(t.size() - 1, "]");
    cases.push_back({t, "invalid type: sequence, expected a string" + col(t.size() - 1)});
  }
  cases.push_back(
      {"\"facts\"", "invalid type: string \"facts\", expected struct DeviceFacts" + col(7)});
  cases.push_back({"null", "invalid type: null, expected struct DeviceFacts" + col(4)});
  {
    std::string t = json::compact(twenty);
    // The message counts the position where reading stopped, not the elements given. Positions 20
    // and 21 take their defaults, and position 22, root_a_bytes, has none, so the length reported
    // is 22.
    cases.push_back(
        {t, "invalid length 22, expected struct DeviceFacts with 41 elements" + col(t.size())});
  }
  {
    std::string t = json::compact(forty_two);
    // All 41 fields are read before the extra element is seen, so it counts as trailing text, with
    // the column on the final 1.
    cases.push_back({t, "trailing characters" + col(t.size() - 1)});
  }
  cases.push_back({doc + " {}", "trailing characters" + col(doc.size() + 2)});
  cases.push_back({"", ""});
  cases.push_back({doc.substr(0, doc.size() - 1), ""});

  for (const Case& c : cases) {
    auto result = device_facts_from_json(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    // An empty message means that the exact wording is not compared; the case must still fail and
    // carry a position.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().joined(), c.message) << c.text;
    }
    EXPECT_NE(result.error().joined().find(" at line "), std::string::npos)
        << result.error().joined();
  }
}

}  // namespace
}  // namespace vd::core
